// Shared fixture of the setup program's unit tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "fake_bios.h"
#include "image/setup/setup.h"

namespace varnu::setup::test {

struct SetupTest : ::testing::Test {
    void SetUp() override { fake::reset_setup(); }
    fake::real_machine& rmm() { return fake::rm_machine(); }
    varnu::fake::machine& hw() { return varnu::fake::the_machine(); }
};

// Bytes written to one port, in order.
inline std::vector<uint32_t> writes_to(uint16_t port) {
    std::vector<uint32_t> r;
    for (auto& w : varnu::fake::the_machine().port_writes)
        if (w.port == port) r.push_back(w.value);
    return r;
}

}  // namespace varnu::setup::test

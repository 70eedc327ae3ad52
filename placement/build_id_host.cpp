// Host builds carry a fixed stand-in for the generated build line, so that
// tests are repeatable and may change it.
#include "placement/entropy.h"

namespace varnu {
char build_id_text[] =
    "Varnu version host-test (tester@testhost) (g++ (Debian 12.2.0-14) 12.2.0, GNU ld (GNU Binutils "
    "for Debian) 2.40) #1 RelWithDebInfo x86_64 Sun Dec 13 14:31:29 UTC 2026";
static_assert(sizeof(build_id_text) > build_id_mixed_bytes);
}  // namespace varnu

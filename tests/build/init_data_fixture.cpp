// One global of each kind for the test of the initialised-data check.
#include "runtime/types.h"

namespace varnu {
VARNU_INIT_DATA int fixture_marked = 0;  // initialised data although 0: passes
int fixture_unmarked;                    // zero-initialised data: fails
extern const int fixture_constant = 7;   // read-only data: fails
}  // namespace varnu

// The unaccepted-memory table in use, shared by the UEFI front end (which
// adopts or creates it) and the acceptance code (which finds it on the
// boot-protocol path). Apart from the acceptance code, so that a program can
// hold the table without the platform's acceptance.
#include "confidential/mem_accept.h"

namespace varnu {

unaccepted_memory_table* unaccepted_memory_table_addr;

}  // namespace varnu

// The confidential-computing guest support as its callers elsewhere in the
// image see it: SEV start-up and encryption bit, the GHCB page and the two
// #VC handlers, page-state changes, TDX port I/O and memory acceptance.
#pragma once
#include "confidential/ghcb_page.h"
#include "confidential/mem_accept.h"
#include "confidential/page_state.h"
#include "confidential/sev_startup.h"
#include "confidential/tdx.h"
#include "confidential/vc_handler.h"

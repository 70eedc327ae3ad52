// Services of the confidential-computing guest support that the UEFI front
// end calls: the SEV status, the SEV-SNP feature check and memory acceptance.
#pragma once
#include "confidential/mem_accept.h"
#include "confidential/sev_startup.h"

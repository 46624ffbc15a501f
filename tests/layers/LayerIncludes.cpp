// Compiled with one library's include path for each case (tests/CMakeLists.txt): what its layer
// may include compiles, anything else is a header the compiler does not find.
#if defined(CLIENT_SHARE)
#include "platform/fs.h"
#include "platform/security_secret.h"
#include "platform/xpc_client.h"
#include "platform/xpc_socket_path.h"
#include "protocol/UlvexHelperProtocol.h"
#elif defined(CLIENT_PLATFORM_BEYOND_SHARE)
#include "platform/process.h"
#elif defined(CLIENT_LISTENER)
#include "platform/xpc.h"
#elif defined(CLIENT_SERVICE)
#include "service/HelperService.h"
#elif defined(PROTOCOL_TABLE_SERVICE)
#include "service/HelperService.h"
#elif defined(PLATFORM_CORE_LOG)
#include "platform/log.h"
#elif defined(PLATFORM_SERVICE)
#include "service/StaticLog.h"
#elif defined(SUBSYSTEM_EDGE)
#include "netconfig/Validators.h"
#elif defined(SUBSYSTEM_OFF_EDGE)
#include "pf/PFLock.h"
#elif defined(SUBSYSTEM_APP)
#include "app/HelperServiceDelegate.h"
#elif defined(SIM_FILE_EDGE)
#include "powerline/PowerlineProbe.h"
#elif defined(SIM_SUBSYSTEM)
#include "pf/PFLock.h"
#elif defined(SIM_SERVICE)
#include "service/HelperService.h"
#endif

int main() {}

// Stand-in for the gateway's assembly, which is not part of this build yet: `serve` fails at
// start-up the way every start-up failure does.
#include "serve.h"

#include "base/log.h"
#include "cli_flags.h"

namespace zuvo::cli {

int RunServe(const ServeOptions& /*options*/, Console& /*console*/) {
  log::Print("serve: the gateway is not available in this build yet");
  return kExitFatal;
}

}  // namespace zuvo::cli

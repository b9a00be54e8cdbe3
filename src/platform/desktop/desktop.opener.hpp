// Opening files and addresses with their programs, and starting processes.
#pragma once

#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora::desktop {

// The process this machine starts for a ProcessSpec: the Windows browser launch
// {"rundll32", {"url.dll,FileProtocolHandler", url}} becomes {"xdg-open", {url}}; anything else is started as
// given. An Error for a browser launch whose address could be read as an option.
Result<ProcessSpec> process_for_linux(const ProcessSpec& spec);

}  // namespace velmora::desktop

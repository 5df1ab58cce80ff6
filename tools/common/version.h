// The version both host tools print for --version: they are built and shipped together.
#pragma once

namespace vt::tools {

constexpr const char* kToolsVersion = "0.1.0";

} // namespace vt::tools

// The status page: one HTML document with its styles and scripts inside, built into the program,
// so it needs no file and no network at run time. It draws with uPlot when the build found it
// (installed from npm by scripts/setup.sh) and with a simple SVG chart of its own otherwise.
#pragma once

#include <string_view>

namespace mllp {

std::string_view PageHtml();

// Whether the build embedded uPlot.
bool PageHasChartLibrary();

}  // namespace mllp

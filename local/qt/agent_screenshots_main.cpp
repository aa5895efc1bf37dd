// orvalline-agent-screenshots: pictures of the agent's windows (see
// local/qt/agent_dialog_gallery.h).
#include "local/qt/agent_dialog_gallery.h"

int main(int argc, char** argv) { return orv::local::RunAgentScreenshotTool(argc, argv); }

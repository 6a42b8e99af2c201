#pragma once
// Opening the description window of the problem-data upload from the main window.
namespace ws {

class Workstation;

// Shows the description window beside the main window and returns at once: the main
// window stays usable while the window is open and idle. A second opening brings the open
// window to the front; a closed window is gone, so the next opening starts empty. While
// its upload runs the window cannot be closed (it is disabled then).
void openProblemDataForm(Workstation& ws);

}  // namespace ws

#pragma once
// What a tab shows when it is selected: the candidate of the transfer tab, the
// workstation lists, the candidate still in the exam with the hand-in link, the scores.
namespace ws {

class Workstation;

// Refreshes the tab `tab` from the layout's workstation database into ws.state. Reads
// only. A failure ends the refresh quietly; what was set before it stays, and the score
// grid keeps its previous rows.
void RefreshTab(Workstation& ws, int tab);

}  // namespace ws

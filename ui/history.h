// The host list of the main dialog's host box, kept in the profile between runs: section
// "MRU", the count in "Entries" and the hosts in "Host#0", "Host#1", ... in list order.
#pragma once

class CComboBox;

// Adds the saved hosts to combo, which sorts them in.
void LoadHostHistory(CComboBox& combo);
// Writes every entry of combo, in list order, once, together with the hosts another
// program saved since the load; those join combo.
void SaveHostHistory(CComboBox& combo);
// Saves the lists loaded and not yet saved, as SaveHostHistory does, when the program must
// end without their dialogs closing (the display is gone). Touches no window.
void SaveOpenHostHistories();
// Tells the user, in a message box, that the history could not be saved and why (the
// profile's last error); when the session is ending nobody is there to read it, and standard
// error alone has it.
void ShowHistoryNotSaved();

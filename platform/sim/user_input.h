// The user's input as the scripted user of the tests and the script agent of devsim give it: each action
// aims at the foreground chain (the front dialog, its soft-key bar, the open menu) and queues what the
// hardware would. Each returns an empty text when it was done, else why it could not be (nothing queued).
// Call them on the thread that owns the front dialog.
#pragma once

#include "platform/base.h"

#include <string>
#include <string_view>

namespace sim::input {

// Taps control `control` of dialog `dialog` (a template id, 0: the front dialog) at its centre, or, with
// row >= 0, the centre of that row's first cell of a list view.
std::string Tap(int dialog, int control, int row);
// Soft key 0 (left) or 1 (right) of the front dialog's bar.
std::string SoftKey(int key);
// An item of the open menu, by command or by its text (the ampersand of a mnemonic left out).
std::string ChooseMenuItem(UINT command);
std::string ChooseMenuItemByText(std::u16string_view text);
std::string DismissMenu();
// Key down (and its character) and up, for the window with the focus (else the front dialog).
std::string Key(WORD virtualKey);
std::string TopBarOk();
std::string Help();

// The buttons a box of this type has.
bool HasButton(UINT type, int button);

} // namespace sim::input

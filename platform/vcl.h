// Stand-ins for the few desktop controls that the shared helpers touch: the error dialog (its text
// goes to standard error, as there is no desktop here) and a combo box reduced to its items, its
// selection and its change event.
#pragma once
#include <functional>
#include <string>

#include "platform/stringlist.h"

namespace kv {

// An error dialog with an OK button: the text, one line, on standard error.
void MessageDlgError(const std::string &text);

class TComboBox {
 public:
  TStringList Items;
  // The selected position, -1 for none. Setting it from code fires no event.
  int ItemIndex = -1;
  // Fired when the user chooses an item.
  std::function<void(TComboBox &Sender)> OnChange;

  void Clear() {
    Items.Clear();
    ItemIndex = -1;
  }
  // The user chooses the item at `index` (-1: none).
  void Choose(int index) {
    ItemIndex = index;
    if (OnChange) OnChange(*this);
  }
};

}  // namespace kv

// Steps through the launcher's own page that several window tests take: the sign-in dialog, the
// character list and the accounts panel, read and driven through the accessibility bus. Each step
// checks that it took effect (see window_support.h) and fails its test when it did not.
#pragma once

#include <string>

#include "e2e/window/window_support.h"

namespace velmor::test::window {

// Opens the sign-in dialog with the panel's Add button.
void open_sign_in();
// Types the login and the password into the open sign-in dialog and sends them.
void enter_credentials(const std::string& login, const std::string& password);
// Waits for the dialog's code step: the service asked for the code from the authenticator.
bool code_step_shown();
// Types the code into the code step's cells, one digit a cell; the last one sends it.
void enter_code(const std::string& code);
// Picks the character whose name begins with `nick` in the dialog's list and saves.
void pick_character(const std::string& nick);
// The panel's row of an account: its login and its character on one row.
Pick account_row(const std::string& login, const std::string& nick);

}  // namespace velmor::test::window

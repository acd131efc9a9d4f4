// Steps through the launcher's own page that several window tests take: the sign-in dialog, the
// character list and the accounts panel, read and driven through the accessibility bus.
#pragma once

#include <string>

#include "e2e/window/window_support.h"

namespace velmor::test::window {

// Types the login and the password into the open sign-in dialog and sends them.
void enter_credentials(const std::string& login, const std::string& password);
// Waits for the dialog's code step: the service asked for the code from the authenticator.
bool code_step_shown();
// Picks the character whose name begins with `nick` in the dialog's list and saves.
void pick_character(const std::string& nick);
// The panel's row of an account: its login and its character on one row.
Pick account_row(const std::string& login, const std::string& nick);

}  // namespace velmor::test::window

// Sign-in and code confirmation, the page commands account_save and account_verify (tasks).
//
// account_save ("account": the account form) edits a stored account when no password is given,
// and otherwise signs the login in with the account service: a device token is stored with the
// account, a challenge is parked in the pending sign-in table under its ticket (without the
// password) and handed to the page. account_verify ("ticket", "code") sends the code for a parked
// challenge; a bad code keeps the ticket for another try, every other outcome ends it.
#pragma once

#include <string>
#include <string_view>

#include "core/dispatcher.h"

namespace velmor {

// The readable name of this computer sent with a sign-in, from the value of COMPUTERNAME (null
// when unset): "<name> · Windows", the name trimmed ("Windows" when blank or not UTF-8), control
// characters dropped, at most 80 characters.
std::string device_name(const char* computer_name);

// A typed confirmation code as it is sent: its ASCII letters and digits, at most the first 24.
std::string normalize_code(std::string_view code);

Answer account_save(App& app, const Args& args);    // {"accounts": views, "challenge": null | {...}}
Answer account_verify(App& app, const Args& args);  // the account views

}  // namespace velmor

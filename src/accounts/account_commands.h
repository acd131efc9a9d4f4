// Signing an account out and deleting it, the page commands account_sign_out and account_delete
// (tasks, "id": the account). The stored device token is removed and the file saved first; then,
// when there was a token, the account service is told with "signout". That request's outcome,
// even a service that cannot be reached, changes nothing: the answer is the account views.
#pragma once

#include "core/dispatcher.h"

namespace velmor {

Answer account_sign_out(App& app, const Args& args);
// Removes every account with the id and every occurrence of it in the selection.
Answer account_delete(App& app, const Args& args);

}  // namespace velmor

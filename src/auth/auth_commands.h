// The page's view of the sign-in session: get_auth_headers,
// refresh_auth_and_get_headers, update_auth_tokens, clear_auth_tokens and
// get_access_token_expiry.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::auth {

void register_auth_commands(Dispatcher& dispatcher);

}  // namespace qxr::auth

// Desktop notifications for the page, through the platform's notification
// service. Permission is "granted" while a notification server answers and
// "denied" otherwise; there is nothing to ask the user on this platform.
//
// The page's commands:
//   notify {options}, show {options}  one notification (show answers its id)
//   batch {notifications: [options]}   several
//   get_active, remove_active {notifications: [{id}]}, cancel {notifications: [id]}
//   get_pending                        always empty: nothing is scheduled
//   is_permission_granted, request_permission, permission_state, check_permissions
//   create_channel {channel}, delete_channel {id}, list_channels
//   register_action_types {types}, register_listener {event}
// where options are {title, body?, icon?, id?, silent?, channelId?}.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

void register_notification_plugin(PluginTable& table);

}  // namespace qxr::shell::plugins

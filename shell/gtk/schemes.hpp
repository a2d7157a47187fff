// The page's two URI schemes on the window's web context.
//
//   app://localhost/...        the embedded front end, each answer with the content policy as its
//                              header; any other host, or a path that is not in the table, is
//                              "not found".
//   ipc://localhost/<command>  the page's calls: a POST whose body is the call's arguments, taken
//                              only from the window's own view while it shows an app-scheme page,
//                              from the app origin (when an Origin is given), and with the window
//                              key in its header; any other caller gets 403. A taken call goes to
//                              the gateway with the route of the page the view shows, and its
//                              answer names in a header how many channel messages it delivered.
//
// The window key is made when the view is built and goes only into the bridge script of the
// view's top frame, so no sub-frame and no script that fetches the scheme itself can call.
#pragma once

#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/gateway.hpp"
#include "shell/gtk/channels.hpp"
#include "shell/gtk/toolkit.hpp"

namespace noxel_app {

// The origin of the window's page.
inline constexpr std::string_view kPageOrigin = "app://localhost";

// Whether `uri` is a page of the app scheme (app://localhost, alone or with a path).
bool is_page_uri(const char* uri);

// The bridge script with `key` in the place kept for the window key.
std::string keyed_bridge(std::string_view key);

// What the schemes serve and check. Set up on the GTK thread before the view loads its page; it
// must outlive the web context the schemes are installed on.
struct PageSchemes {
  const assets::Table* table = nullptr;
  std::string policy;             // the page's content security policy
  std::string page_key;           // the window key; while empty, no call is taken
  WebKitWebView* view = nullptr;  // the one view whose calls are taken
  Gateway* gateway = nullptr;
  const PageChannels* channels = nullptr;  // the route of the page shown

  // Registers "app" and "ipc" on `context`, both secure and open to CORS (GTK thread).
  void install(WebKitWebContext* context);
};

}  // namespace noxel_app

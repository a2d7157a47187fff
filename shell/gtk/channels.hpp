// The channel messages on their way to the window's page, and the route of the page the view
// shows.
//
// Each page load is a route: the page's calls carry it through the gateway, and a message is
// delivered only while its route is the current one, so the calls and listeners of a page that
// was left end with it. Messages are queued from any thread and delivered on the GTK thread in
// the order queued: everything queued by the next main-loop turn goes in one script evaluation,
// `window.__FERNHIVE_BRIDGE__.__deliver([[channel, sequence, text], ...])`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/gtk/toolkit.hpp"

namespace noxel_app {

class PageChannels {
 public:
  PageChannels();

  // The view the messages go to (GTK thread); until it is set, delivery drops them.
  void attach(WebKitWebView* view);
  // The route of the page the view shows now (any thread).
  std::uint64_t route() const;
  // The view committed a new page (GTK thread): gives the route of the page before it.
  std::uint64_t next_page();
  // The gateway's sink (any thread): queues one message of `route` for delivery.
  void enqueue(std::uint64_t route, std::uint64_t channel, std::uint64_t sequence, std::string text);

 private:
  struct State;
  // Shared with the pending delivery, which finds it gone when the window ended first.
  std::shared_ptr<State> state_;
};

}  // namespace noxel_app

// Files dragged out of a streamed PC window to the Mac: the PC-side drag is
// caught on a target of our own, its files are listed to the Mac in a "D"
// message with a ticket, and with that ticket the Mac fetches them from
// /v1/dragout (folder listings and file bytes) or drops them back into
// another PC window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/tasks.h"
#include "base/threadsafety.h"
#include "bridge/dragdrop.h"
#include "bridge/peerparts.h"

namespace kv {

class App;

struct dragOutItem {
  std::string name;    // base name
  long long size = 0;  // bytes of a file, 0 for a folder
  bool dir = false;
  std::string path;  // as caught
};
// The items of the paths that exist now, in their order.
std::vector<dragOutItem> dragOutItems(const std::vector<std::string>& paths);

// The "D" payload: "dragout", "id", "ticket" (left out when empty), "items"
// (a list, never null).
std::string dragOutReply(uint64_t token, uint64_t id, const std::string& ticket, const std::vector<dragOutItem>& items);

// One entry below a dragged folder.
struct dragOutEntry {
  std::string rel;  // parts joined with "/"
  long long size = 0;
  bool dir = false;
};
// Everything below item, links left out and not followed; unreadable
// entries are skipped.
std::vector<dragOutEntry> listDragOut(const std::filesystem::path& item);

// The same rule as a dropped name's.
std::optional<std::string> cleanDragRel(std::string_view name);

// The caught paths by ticket, in memory only.
class dragOutTickets {
 public:
  using paths = std::shared_ptr<const std::vector<std::string>>;
  explicit dragOutTickets(Clock& clock) : clock_(clock) {}
  // Forgets tickets unused for more than 2 h, then files the paths under a
  // new ticket: 32 lower-case hex characters.
  std::string newDragOutTicket(std::vector<std::string> p);
  // The ticket's paths, keeping it alive; null for an unknown one.
  paths dragOutPaths(const std::string& ticket);

 private:
  struct ticket {
    paths p;
    steadyTime last;
  };
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, ticket> t_ KV_GUARDED_BY(mu_);
};

// The stream session a drag-out answers on.
class dragOutSession {
 public:
  virtual ~dragOutSession() = default;
  // The Mac's button is no longer down in this session's drag.
  virtual void endDrag() = 0;
  // A control message without waiting; false when it was dropped.
  virtual bool send(char type, const std::string& payload) = 0;
};

class dragOutBridge final : public bridgeDragOutPart {
 public:
  struct options {
    Clock& clock;
    std::shared_ptr<dragDrop> ole = std::make_shared<dragDropNotBuilt>();  // agent/ hands in systemDragDrop
  };
  explicit dragOutBridge(options o);

  // Catches the drag and answers the Mac with what it carries.
  void dragOut(dragOutSession& s, uint64_t token, uint64_t id);
  // GET /v1/dragout.
  httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) override;
  dragOutTickets& tickets() { return tickets_; }

 private:
  Clock& clock_;
  std::shared_ptr<dragDrop> ole_;
  dragOutTickets tickets_;
};

}  // namespace kv

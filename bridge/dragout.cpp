#include "bridge/dragout.h"

#include <algorithm>
#include <system_error>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/drop.h"
#include "bridge/filesys.h"
#include "core/app.h"
#include "core/sign.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr auto ticketIdle = std::chrono::hours(2);
constexpr size_t copyBuffer = 1 << 20;

// Every entry below dir, depth first, links neither listed nor entered.
void walk(const fs::path& dir, const std::string& prefix, std::vector<dragOutEntry>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(fsLong(dir), ec), end; !ec && it != end; it.increment(ec)) {
    fs::path p = dir / it->path().filename();
    if (isLink(p)) continue;
    std::error_code e2;
    auto st = it->status(e2);
    if (e2) continue;
    std::string rel = prefix + pathUtf8(it->path().filename());
    if (fs::is_directory(st)) {
      out.push_back({rel, 0, true});
      walk(p, rel + "/", out);
      continue;
    }
    auto size = it->file_size(e2);
    out.push_back({rel, e2 ? 0 : static_cast<long long>(size), false});
  }
}

}  // namespace

std::vector<dragOutItem> dragOutItems(const std::vector<std::string>& paths) {
  std::vector<dragOutItem> out;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path fp = utf8Path(p);
    auto st = fs::status(fsLong(fp), ec);
    if (ec || !fs::exists(st)) continue;
    bool dir = fs::is_directory(st);
    long long size = 0;
    if (!dir) {
      auto n = fs::file_size(fsLong(fp), ec);
      size = ec ? 0 : static_cast<long long>(n);
    }
    std::string name = pathUtf8(fp.filename());
    if (name.empty()) name = pathUtf8(fp.parent_path().filename());  // a path ending in a separator
    out.push_back({std::move(name), size, dir, p});
  }
  return out;
}

std::string dragOutReply(uint64_t token, uint64_t id, const std::string& ticket,
                         const std::vector<dragOutItem>& items) {
  json j = json::object();
  j["dragout"] = token;
  j["id"] = id;
  if (!ticket.empty()) j["ticket"] = ticket;
  json list = json::array();
  for (const auto& i : items)
    list.push_back(json{{"name", i.name}, {"size", i.size}, {"dir", i.dir}, {"path", i.path}});
  j["items"] = std::move(list);
  return j.dump();
}

std::vector<dragOutEntry> listDragOut(const fs::path& item) {
  std::vector<dragOutEntry> out;
  walk(item, "", out);
  return out;
}

std::optional<std::string> cleanDragRel(std::string_view name) { return cleanRel(name); }

std::string dragOutTickets::newDragOutTicket(std::vector<std::string> p) {
  std::string text = randHex(16);
  steadyTime now = clock_.now();
  std::lock_guard lk(mu_);
  std::erase_if(t_, [&](const auto& e) { return now - e.second.last > ticketIdle; });
  t_[text] = ticket{std::make_shared<const std::vector<std::string>>(std::move(p)), now};
  return text;
}

dragOutTickets::paths dragOutTickets::dragOutPaths(const std::string& ticket) {
  std::lock_guard lk(mu_);
  auto it = t_.find(ticket);
  if (it == t_.end()) return nullptr;
  it->second.last = clock_.now();
  return it->second.p;
}

dragOutBridge::dragOutBridge(options o) : clock_(o.clock), ole_(std::move(o.ole)), tickets_(clock_) {}

void dragOutBridge::dragOut(dragOutSession& s, uint64_t token, uint64_t id) {
  std::string ticket;
  std::vector<dragOutItem> items;
  auto caught = ole_->catchDrag();
  if (!caught) logf("dragout: %s", caught.error().msg.c_str());
  if (caught && !caught->empty()) {
    s.endDrag();
    items = dragOutItems(*caught);
    if (!items.empty()) {
      ticket = tickets_.newDragOutTicket(std::move(*caught));
      logf("dragout: %d item(s) leave for the Mac", static_cast<int>(items.size()));
    }
  }
  (void)s.send('D', dragOutReply(token, id, ticket, items));
}

httpResponse dragOutBridge::hDragOut(App& app, httpRequest& req, httpExchange& ex) {
  std::string t = req.query("t");
  // One ticket's list and items are fetched under one signature, from one
  // place.
  if (req.method != "GET" || !app.verifyMacRequest(req, macRoutes::dragout, {t}))
    return httpResponse::text(401, "unauthorized");
  auto paths = tickets_.dragOutPaths(t);
  std::string iText = req.query("i");
  long long i = -1;
  if (!iText.empty() && std::all_of(iText.begin(), iText.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      iText.size() <= 9)
    i = std::stoll(iText);
  if (!paths || i < 0 || i >= static_cast<long long>(paths->size())) return httpResponse::text(404, "not found");
  fs::path item = utf8Path((*paths)[static_cast<size_t>(i)]);

  if (req.query("list") == "1") {
    auto entries = listDragOut(item);
    json list = nullptr;
    if (!entries.empty()) {
      list = json::array();
      for (const auto& e : entries) list.push_back(json{{"rel", e.rel}, {"size", e.size}, {"dir", e.dir}});
    }
    httpResponse r = httpResponse::jsonText(200, encodeWireJSON(list));
    r.headers.set("Content-Type", "application/json");
    return r;
  }

  fs::path path = item;
  if (std::string rel = req.query("rel"); !rel.empty()) {
    auto clean = cleanDragRel(rel);
    if (!clean) return httpResponse::text(400, "bad name");
    // Inside the item no link is followed: each part is checked on the way down.
    size_t start = 0;
    while (start <= clean->size()) {
      size_t end = clean->find('\\', start);
      if (end == std::string::npos) end = clean->size();
      path /= utf8Path(std::string_view(*clean).substr(start, end - start));
      start = end + 1;
      if (end < clean->size() && isLink(path)) return httpResponse::text(404, "not found");
    }
  }
  bool infoOK = false;
  // The dragged item itself may be a link the user chose; anything below it may not.
  auto f = openRead(fsLong(path), path != item, &infoOK);
  if (!f) return httpResponse::text(404, "not found");
  if (!infoOK || (*f)->dir()) return httpResponse::text(400, "not a file");

  uint64_t size = (*f)->size();
  auto conn = ex.takeOver();
  if (!conn) return {};
  conn->setWriteTimeout(std::chrono::seconds(60));
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
      "\r\nConnection: close\r\n\r\n";
  if (!conn->writeAll(head)) return {};
  // Exactly the announced bytes: a file that grew is cut, one that shrank ends the reply early.
  std::string buf(copyBuffer, '\0');
  uint64_t left = size;
  while (left > 0) {
    auto n = (*f)->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (!n || *n == 0) break;
    if (!conn->writeAll(buf.data(), *n)) break;
    left -= *n;
  }
  conn->close();
  return {};
}

}  // namespace kv

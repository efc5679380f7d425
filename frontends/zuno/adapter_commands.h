#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

struct Session;

// Connects (RAM loader and all), then reads the adapter's IR table into the session's IR
// commands ("Вычитка ИК-кодов..."). False when the connect or the read failed; an adapter
// without a valid table leaves the lists at "Нет" alone.
bool ConnectAndReadTable(Session& session);

// zuno list: which adapters are present and in which mode; nothing is switched or sent.
int RunList(const std::vector<std::string>& args);
// zuno connect
int RunConnect(const std::vector<std::string>& args);
// zuno update IMAGE [--force] [--dry-run]
int RunUpdate(const std::vector<std::string>& args);

}  // namespace zuno::cli

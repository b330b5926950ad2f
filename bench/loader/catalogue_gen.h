// A generated catalogue data file for the fixture server: one database of many
// tables, half columnstore and half row-store, with a few views among them.
#pragma once

#include <string>

namespace tabrix::bench {

// The data file's text for a database named `database` with `tables` tables
// (views not counted).
std::string generateCatalogue(const std::string& database, int tables);

}  // namespace tabrix::bench

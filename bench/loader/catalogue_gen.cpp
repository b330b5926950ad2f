/*
 * Builds the data file's text in one string: a database line, then for each table a header, its
 * columns, its indexes and a create section whose lines start with "| ". The table's number alone
 * decides its name and kind, so equal arguments give equal text. The index lines and the KEY lines
 * of the create text are written apart and have to agree.
 */
#include "catalogue_gen.h"

#include <fmt/format.h>

#include <iterator>

namespace tabrix::bench {

std::string generateCatalogue(const std::string& database, int tables) {
  std::string out;
  auto o = std::back_inserter(out);
  fmt::format_to(o, "database {} 64\n", database);
  for (int i = 0; i < tables; ++i) {
    const std::string name = fmt::format("t{:04}", i);
    const bool columnstore = i % 2 == 0;
    // Tables 9, 19, 29 and so on are reference tables. Those numbers are odd, so a reference table
    // is a row-store one.
    const int distributed = i % 10 == 9 ? 0 : 1;
    fmt::format_to(o, "\ntable {} {} {} \"BASE TABLE\"\n", name, distributed,
                   columnstore ? "COLUMNSTORE" : "INMEMORY_ROWSTORE");
    out +=
        "column id bigint(20) NO\n"
        "column account_id bigint(20) NO\n"
        "column kind varchar(32) NO\n"
        "column amount decimal(18,2) YES\n"
        "column note text YES\n"
        "column created_at datetime(6) NO\n";
    if (columnstore) {
      // The last number is the column's place in the key, whatever the order of the lines:
      // created_at 1 and id 2 match (`created_at`,`id`) below.
      fmt::format_to(o,
                     "index {0}_sort \"CLUSTERED COLUMNSTORE\" id 2\n"
                     "index {0}_sort \"CLUSTERED COLUMNSTORE\" created_at 1\n"
                     "index {0}_account \"COLUMNSTORE HASH\" account_id 1\n",
                     name);
    } else {
      fmt::format_to(o,
                     "index PRIMARY BTREE id 1\n"
                     "index {0}_kind BTREE created_at 2\n"
                     "index {0}_kind BTREE kind 1\n",
                     name);
    }
    fmt::format_to(o,
                   "create\n"
                   "| CREATE {1}TABLE `{0}` (\n"
                   "|   `id` bigint(20) NOT NULL,\n"
                   "|   `account_id` bigint(20) NOT NULL,\n"
                   "|   `kind` varchar(32) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,\n"
                   "|   `amount` decimal(18,2) DEFAULT NULL,\n"
                   "|   `note` text CHARACTER SET utf8 COLLATE utf8_general_ci,\n"
                   "|   `created_at` datetime(6) NOT NULL,\n",
                   name, distributed == 0 ? "REFERENCE " : "");
    if (columnstore) {
      fmt::format_to(o,
                     "|   KEY `{0}_sort` (`created_at`,`id`) USING CLUSTERED COLUMNSTORE,\n"
                     "|   KEY `{0}_account` (`account_id`) USING HASH{1}\n",
                     name, distributed ? "," : "");
    } else {
      // The last key takes a comma only when the SHARD KEY line follows, which a reference table
      // lacks.
      fmt::format_to(o,
                     "|   PRIMARY KEY (`id`),\n"
                     "|   KEY `{0}_kind` (`kind`,`created_at`){1}\n",
                     name, distributed ? "," : "");
    }
    if (distributed) out += "|   SHARD KEY `__SHARDKEY` (`id`)\n";
    fmt::format_to(o, "| ) AUTOSTATS_CARDINALITY_MODE=INCREMENTAL {}SQL_MODE='STRICT_ALL_TABLES'\n",
                   columnstore ? "COLUMNSTORE_SEGMENT_ROWS=102400 " : "");
    // Tables 50, 150, 250 and so on each get a view, v0050 over t0050, so 2000 tables bring 20
    // views and 50 tables bring none.
    if (i % 100 == 50) {
      fmt::format_to(o,
                     "\ntable v{0:04} 0 \"\" VIEW\n"
                     "column id bigint(20) YES\n"
                     "create\n"
                     "| CREATE VIEW `v{0:04}` AS SELECT `id` FROM `{1}`\n",
                     i, name);
    }
  }
  return out;
}

}  // namespace tabrix::bench

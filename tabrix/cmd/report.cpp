// The plain-text report: one block per table of every registered database.
#include "cmd/report.h"

#include <fmt/format.h>

#include <iterator>

#include "model/schema/context.h"

namespace tabrix::cmd {

// Walks the registered databases, their tables, and each table's columns and then indexes,
// appending every piece to one string, so the order of the calls is the order of the output.
std::string Report(const RequestContext& ctx) {
  std::string out;
  auto o = std::back_inserter(out);
  // The callbacks cannot fail, so the walk's result carries nothing.
  (void)schema::EachDatabase(ctx, [&](const schema::Database& db) {
    return db.EachTable([&](const schema::Table& t) {
      fmt::format_to(o, "Table: `{}`.`{}`\n", db.Name().String(), t.Name().String());
      fmt::format_to(o, "\tStorage: {}\n", schema::String(t.Storage()));
      fmt::format_to(o, "\tDistribution: {}\n", schema::String(t.Distribution()));
      out += "\tColumns:\n";
      (void)t.EachColumn([&](const schema::Column& c) {
        fmt::format_to(o, "\t\t`{}` {}\n", c.Name().String(), c.SQLType().String());
        return Status();
      });
      out += "\tIndices:\n";
      (void)t.EachIndex([&](const schema::Index& i) {
        fmt::format_to(o, "\t\t`{}` {} (", i.Name().String(), schema::String(i.Kind()));
        // Empty before the first column and a comma afterwards, so no comma leads or trails: two
        // columns get one comma between them, and an index without columns prints as ().
        const char* sep = "";
        for (const schema::ColumnName& c : i.Columns()) {
          fmt::format_to(o, "{}`{}`", sep, c.String());
          sep = ", ";
        }
        out += ")\n";
        return Status();
      });
      return Status();
    });
  });
  return out;
}

}  // namespace tabrix::cmd

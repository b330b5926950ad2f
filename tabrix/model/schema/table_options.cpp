// The table options: the columnstore segment size.
#include "model/schema/table_options.h"

#include "model/schema/table.h"

namespace tabrix::schema {

TableOption WithSegmentSize(std::int64_t segmentSize) {
  return [segmentSize](Table& t) { t.segmentSize_ = segmentSize; };
}

}  // namespace tabrix::schema

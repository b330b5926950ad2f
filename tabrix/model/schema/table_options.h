// Options applied to a table as NewTable builds it, in order.
#pragma once

#include <cstdint>
#include <functional>

namespace tabrix::schema {

class Table;

using TableOption = std::function<void(Table&)>;

// Sets the rows per columnstore segment.
TableOption WithSegmentSize(std::int64_t segmentSize);

}  // namespace tabrix::schema

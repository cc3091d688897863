#pragma once

#include <vector>

namespace vela::utils::db {

/**
 * Where the members of a record are in a result set: for each member, in the record's member
 * order, the index of its column, or -1 when the result has no such column. Made once per
 * executed query, then used for every row.
 */
struct KwSqlIndexMapping
{
    /** Column index per member; -1 for a member without a column. */
    std::vector<int> fieldIndices;

    bool operator==(const KwSqlIndexMapping& other) const { return fieldIndices == other.fieldIndices; }
    bool operator!=(const KwSqlIndexMapping& other) const { return !(*this == other); }
};

} // namespace vela::utils::db

// The platform names this type in the global scope.
using KwSqlIndexMapping = vela::utils::db::KwSqlIndexMapping;

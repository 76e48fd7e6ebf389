#pragma once
// What another session's statement text says about it: is it writing (and
// must be left alone), or a connection pool's clean-up statement (the
// connection is parked and may be cancelled)? Pure functions over RE2
// patterns compiled once; linear time on any text.
#include <string_view>

namespace limpera::vacuum {

// True when the text, after surrounding white space and any leading SQL
// comments ("-- …" lines, "/* … */" blocks, nested as PostgreSQL nests them),
// begins with a writing statement: INSERT, UPDATE, DELETE, MERGE, TRUNCATE,
// DROP, ALTER, REINDEX, VACUUM, CLUSTER (as prefixes), "COPY ", "CALL ",
// "LOCK ", CREATE INDEX, "DO $", or WITH … followed anywhere by the whole
// word INSERT, UPDATE, DELETE or MERGE. Ignores case; "." spans lines.
// A text whose leading comments hide the statement (a block comment that
// never ends, or comments and nothing after them: a cut snippet) counts as
// writing, because a statement that cannot be seen is left alone. So do
// EXPLAIN … ANALYZE of a writing statement (it runs it) and EXECUTE (a
// prepared statement whose text is not shown).
// Several statements sent as one string (split at semicolons outside
// quotes, dollar quotes and comments) count as writing when any of them
// does: the string is one unit of work, and cancelling its reading part
// aborts the writing part with it.
bool IsUnsafeQuery(std::string_view query);

// True when the text, after leading white space, begins with the whole word
// DEALLOCATE, DISCARD, SET, RESET, UNLISTEN or CLOSE (any case).
bool IsPoolCleanupStatement(std::string_view query);

}  // namespace limpera::vacuum

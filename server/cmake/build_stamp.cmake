# Writes the source that holds the version texts' build date and commit id; run by the build just before
# libdrovik is linked, so the date is the text that `date` prints then.
# Usage: cmake -DOUTPUT=file.cpp -DCOMMIT=id -P build_stamp.cmake
execute_process(COMMAND env LC_ALL=C date OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${OUTPUT} "// Generated at build time by server/cmake/build_stamp.cmake: the version texts' build stamp.
namespace zelmot::drovik::detail {
extern const char build_date_text[] = \"${date}\";
extern const char build_commit_text[] = \"${COMMIT}\";
}  // namespace zelmot::drovik::detail
")

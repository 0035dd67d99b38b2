// tools/qzxf-stretch/run.h
//
// The two jobs of qzxf-stretch: a stretch of a file, written band by band as it is made, and the
// demo that draws a test card and writes a contact sheet of it.

#ifndef QZXF_STRETCH_RUN_H_
#define QZXF_STRETCH_RUN_H_

#include <cstdint>
#include <string>

#include "arguments.h"

namespace qzxf_cli {

int RunStretch(const Options& options);
// Each of options.inputs to the name options.batch makes of it (BatchOutput), files side by side
// on one pool within the memory at hand; a file that fails is reported and the rest go on.
int RunBatch(const Options& options);
// The output of a batch for an input: `pattern` with its %s replaced by the input's stem (its
// name without the directory and the last extension).
std::string BatchOutput(const std::string& pattern, const std::string& input);
int RunDemo(const Options& options);

// The source rows [first, end) that destination rows [top, bottom) of a stretch of `sourceRows`
// rows onto `destinationRows` take (the centre rule, docs/image.md), mirrored or not.
struct RowSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
RowSpan SourceRows(std::int64_t sourceRows, std::int64_t destinationRows, bool mirrored,
                   std::int64_t top, std::int64_t bottom);

// Destination rows per band: at most `bandBytes` of destination rows and of the source rows they
// take (for a source held by rows), and at least one row.
std::int64_t BandRows(std::int64_t destinationRowBytes, std::int64_t destinationRows,
                      std::int64_t sourceRowBytes, std::int64_t sourceRows, std::int64_t bandBytes);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_RUN_H_

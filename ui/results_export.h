// The shown measurement as a file of its own: its JSON object, or a table for a spreadsheet,
// both written from its report (docs/export.md). No wx here.
#pragma once

#include <string>

#include "engine/measurement_report.h"

// The table: a header line, then one row per probe in the order sent, each with the
// measurement's figures beside it; a measurement without probes (a host that did not resolve)
// has one row with the probe's cells empty. Comma-separated, lines ended by CR LF, cells quoted
// where they hold a comma, a quote or a line break (RFC 4180).
std::string MeasurementCsv(const MeasurementReport& report);

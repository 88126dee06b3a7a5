// The records the engine hands to the panel, written down once with their keys in the order in
// which the panel receives them. Each is a Value (value.h) built by setting its keys in this
// order; the comments elsewhere name a record by its name here instead of repeating it.
//
// PollRecord, the answer of poll() (job_board.h):
//   {"lines": [the progress lines written since the previous poll, oldest first],
//    "busy": the label of the user job queued or running, or "",
//    "done": the DoneRecord of the last user job, or null,
//    "quote": the pending PriceQuote, or null}
//
// DoneRecord, how a user job ended (worker.cpp):
//   success                 {"ok": true, <every key of the job's result record, in its order>}
//   user-facing failure     {"ok": false, "error": <the IllustratorError, VLError or
//                            LocalUpscaleError message>}
//   any other failure       {"ok": false, "error": "<TypeName>: <message>"}
//
// RunResult, the result record of a job that writes and places images:
//   billed run (runs.cpp)   {"layers": <count>, "files": [paths], "account": AccountSummary or null},
//                           or {"cancelled": true} when a price was not confirmed
//   marked-region run       {"files": [result], "layers": 0, "account": AccountSummary or null}
//   offline upscale         {"files": [output], "layers": 0}
//
// FontRunResult, the result record of the font job (fonts.h):
//   {"font": {"path": <the TTF written>, "name": <the font's name>, "charged": <credits>},
//    "account": AccountSummary or null}
//
// PriceQuote, what a run priced by output size asks the panel to confirm (run_rules.h,
// price_quote): {"w", "h", "mp", "blocks", "cr", "scale", "mpPerBlock", "crPerBlock"}
//
// AccountSummary: {"email", "credits"}
//
// BootstrapRecord, the start-up record the panel asks for first (Api::bootstrap):
//   {"actions", "providers", "layerTiers", "menu", "removeOptions", "local", "prefs", "email",
//    "account": AccountSummary or null, "baseUrl", "resultDir"}
#pragma once

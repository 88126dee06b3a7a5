// Imports an SVG file into the active Illustrator document as editable artwork.
//
// Run by the engine through DoJavaScript, with the file's path written between the double
// quotes of the File reference below (forward slashes, double quotes escaped). The script opens
// the file as a document of its own, selects everything in it (hidden and locked artwork too),
// copies it, closes that document without saving, and pastes the artwork in place into the
// document that was active before, grouping it when there is more than one item. Alerts are
// kept off while it runs and the previous alert level is restored.
//
// Its value is the answer: "ok"; "empty: " followed by why nothing was imported; or "error: "
// followed by the first 200 characters of the failure. Written for Illustrator's ExtendScript
// (ECMAScript 3): no let, const, arrow functions or other later syntax.
(function () {
  var previousLevel = app.userInteractionLevel;
  try {
    app.userInteractionLevel = UserInteractionLevel.DONTDISPLAYALERTS;
  } catch (ignored) {}

  var target = app.activeDocument;
  var answer = "ok";
  var count = 0;
  var reason = "";
  var opened = null;
  try {
    opened = app.open(new File("__SVG_PATH__"));
    app.activeDocument = opened;
    try { app.executeMenuCommand("unlockAll"); } catch (ignoredUnlock) {}
    try { app.executeMenuCommand("showAll"); } catch (ignoredShow) {}
    app.executeMenuCommand("selectall");
    count = opened.selection.length;
    if (count > 0) {
      app.copy();
    } else {
      reason = "nothing selected in the opened SVG (layers=" + opened.layers.length + ")";
    }
    opened.close(SaveOptions.DONOTSAVECHANGES);
    opened = null;
    app.activeDocument = target;
    if (count > 0) {
      target.selection = null;
      try {
        app.executeMenuCommand("pasteInPlace");
      } catch (noPasteInPlace) {
        app.paste();
      }
      count = target.selection.length;
      if (count === 0) {
        reason = "paste produced nothing";
      } else if (count > 1) {
        app.executeMenuCommand("group");
      }
    }
    if (count === 0) {
      answer = "empty: " + reason;
    }
  } catch (failure) {
    var text = (failure && failure.message) ? String(failure.message) : String(failure);
    answer = "error: " + text.substring(0, 200);
    if (opened !== null) {
      try { opened.close(SaveOptions.DONOTSAVECHANGES); } catch (ignoredClose) {}
    }
    try { app.activeDocument = target; } catch (ignoredActivate) {}
  }

  try {
    app.userInteractionLevel = previousLevel;
  } catch (ignoredRestore) {}
  return answer;
})();

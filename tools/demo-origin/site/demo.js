// The demo page's own script: it reads the desktop interface that the shell injects (window.VelmoDesktop)
// and tells the origin what it saw, so tests can read it from the origin's record.
(function () {
  'use strict';
  function report(path) {
    fetch(path, {cache: 'no-store'}).catch(function () {});
  }
  function desktop() {
    return window.VelmoDesktop;
  }

  var marker = document.getElementById('velmo-marker');
  var d = desktop();
  if (d) {
    marker.textContent = 'VelmoDesktop: platform=' + d.platform + ' frameless=' + d.frameless;
    report('/seen?platform=' + encodeURIComponent(d.platform) + '&frameless=' + encodeURIComponent(d.frameless));
  } else {
    marker.textContent = 'no VelmoDesktop';
    report('/seen?platform=none&frameless=none');
  }

  function showWindowState() {
    if (!window.VelmoDesktop) return;
    window.VelmoDesktop.winMaxed().then(function (maxed) {
      document.getElementById('window-state').textContent = 'maximised=' + maxed;
      report('/report?from=window-state&maximised=' + maxed);
    });
  }
  window.addEventListener('resize', showWindowState);
  showWindowState();

  document.getElementById('notify-button').addEventListener('click', function () {
    var start = function () {
      new Notification('데모 알림', {body: 'A notification from the demo origin <b>&amp;</b>', icon: '/pic.png',
                                    data: {url: '/s/room/chat/x'}});
      report('/notified');
    };
    if (window.Notification && Notification.permission !== 'granted' && Notification.requestPermission) {
      Notification.requestPermission().then(start);
    } else {
      start();
    }
  });
  document.getElementById('badge-button').addEventListener('click', function () {
    var n = Number(document.getElementById('badge-input').value);
    if (navigator.setAppBadge) navigator.setAppBadge(n);
    report('/badge?n=' + encodeURIComponent(n));
  });
  document.getElementById('badge-clear').addEventListener('click', function () {
    if (navigator.clearAppBadge) navigator.clearAppBadge();
    report('/badge?n=0');
  });

  if (window.VelmoDesktop && window.VelmoDesktop.onDownloaded) {
    window.VelmoDesktop.onDownloaded(function (info) {
      document.getElementById('download-log').textContent =
          'downloaded ' + info.name + (info.fileId ? ' (file id ' + info.fileId + ')' : ' (no file id)');
      report('/downloaded?name=' + encodeURIComponent(info.name) + '&fileId=' + encodeURIComponent(info.fileId));
      if (!info.fileId) return;
      lastFileId = info.fileId;
      document.getElementById('last-open').disabled = false;
      document.getElementById('last-show').disabled = false;
      window.VelmoDesktop.downloaded(info.fileId).then(function (has) {
        lastView.textContent = '마지막 파일: ' + info.name + (has ? ' (recorded)' : ' (not recorded)');
        report('/report?from=last&action=downloaded&fileId=' + encodeURIComponent(info.fileId) + '&has=' + has);
      });
    });
  }

  // Whether the program has the file of a space recorded and still on disk: /report?from=has&has=...
  document.getElementById('download-has').addEventListener('click', function () {
    if (!window.VelmoDesktop || !window.VelmoDesktop.downloaded) return;
    window.VelmoDesktop.downloaded('0f8fad5b-d9cb-469f-a165-70867728950e').then(function (has) {
      document.getElementById('download-has-answer').textContent = has ? 'yes' : 'no';
      report('/report?from=has&has=' + has);
    });
  });

  // ---- Download preferences and the last downloaded file.
  // Every change reports the preferences as the program now gives them: /report?from=prefs&action=...
  var prefsView = document.getElementById('dl-prefs');
  var askBox = document.getElementById('dl-ask');
  function showPrefs(action, answer) {
    // A page without the program's interface (a plain browser, a test harness with a partial one) still works.
    if (!window.VelmoDesktop || typeof window.VelmoDesktop.downloadPrefs !== 'function') {
      prefsView.textContent = 'no VelmoDesktop';
      return;
    }
    window.VelmoDesktop.downloadPrefs().then(function (prefs) {
      if (!prefs) {
        prefsView.textContent = 'download preferences: not available here';
        return;
      }
      askBox.checked = !!prefs.ask;
      prefsView.textContent = 'ask=' + prefs.ask + ' custom=' + prefs.custom + ' folder=' + prefs.folder;
      report('/report?from=prefs&action=' + encodeURIComponent(action) +
             '&answer=' + encodeURIComponent(JSON.stringify(answer === undefined ? null : answer)) +
             '&ask=' + prefs.ask + '&custom=' + prefs.custom + '&folder=' + encodeURIComponent(prefs.folder));
    });
  }
  showPrefs('load');
  document.getElementById('dl-choose').addEventListener('click', function () {
    if (!window.VelmoDesktop) return;
    // Answers when the folder picker closes: the chosen folder's name, or null when it was cancelled.
    window.VelmoDesktop.chooseDownloadFolder().then(function (name) { showPrefs('choose', name); });
  });
  document.getElementById('dl-reset').addEventListener('click', function () {
    if (!window.VelmoDesktop) return;
    window.VelmoDesktop.resetDownloadFolder().then(function (name) { showPrefs('reset', name); });
  });
  askBox.addEventListener('change', function () {
    if (!window.VelmoDesktop) return;
    window.VelmoDesktop.setAskEachDownload(askBox.checked).then(function (on) { showPrefs('ask', on); });
  });

  var lastFileId = null;
  var lastView = document.getElementById('last-file');
  function lastAction(action, call) {
    document.getElementById(action).addEventListener('click', function () {
      if (!window.VelmoDesktop) return;
      call(lastFileId);
      report('/report?from=last&action=' + encodeURIComponent(action) +
             '&fileId=' + encodeURIComponent(lastFileId || ''));
    });
  }
  lastAction('last-open', function (f) { window.VelmoDesktop.openFile(f); });
  lastAction('last-show', function (f) { window.VelmoDesktop.showInFolder(f); });
  lastAction('last-show-last', function (f) { window.VelmoDesktop.openFolder(f); });

  document.getElementById('update-check').addEventListener('click', function () {
    var invoke = window.__velmoraInvoke;
    if (!invoke) return;
    var state = document.getElementById('update-state');
    state.textContent = 'checking…';
    // The program answers at once and checks in the background; a release it finds shows its own banner.
    Promise.resolve(invoke('check_update')).then(function () {
      state.textContent = 'check started';
      report('/report?from=update&action=check');
    }, function (e) {
      state.textContent = 'refused: ' + e;
    });
  });

  // The program installs a waiting update or, with none, restarts itself; either way the call is not answered.
  document.getElementById('update-restart').addEventListener('click', function () {
    var invoke = window.__velmoraInvoke;
    if (!invoke) return;
    document.getElementById('update-state').textContent = 'restarting…';
    report('/report?from=update&action=restart');
    Promise.resolve(invoke('update_now')).catch(function (e) {
      document.getElementById('update-state').textContent = 'refused: ' + e;
    });
  });

  // A page outside the application's addresses: a blob: document made here. It calls two commands through
  // the page bridge and reports what the program answered, so a test can see the permission gate refuse it.
  document.getElementById('outside-page-button').addEventListener('click', function () {
    var origin = JSON.stringify(location.origin);
    var script =
        'var origin = ' + origin + ';\n' +
        'function outcome(p) { return p.then(function (v) { return "answered " + JSON.stringify(v); },' +
        ' function (e) { return "rejected " + String(e); }); }\n' +
        'var invoke = window.__velmoraInvoke;\n' +
        'Promise.all([invoke ? outcome(invoke("win_state")) : "no bridge",' +
        ' invoke ? outcome(invoke("badge", {n: 5})) : "no bridge",' +
        ' window.VelmoDesktop ? window.VelmoDesktop.winMaxed() : "no VelmoDesktop"]).then(function (r) {\n' +
        '  document.body.textContent = r.join(" | ");\n' +
        '  fetch(origin + "/report?from=outside-page&win_state=" + encodeURIComponent(r[0]) +\n' +
        '        "&badge=" + encodeURIComponent(r[1]) + "&winMaxed=" + encodeURIComponent(r[2]), {cache: "no-store"});\n' +
        '});\n';
    var html = '<!doctype html><meta charset="utf-8"><title>outside page</title><p>calling…</p><script>' +
        script + '</' + 'script>';
    location.href = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
  });

  // Where the page's controls are, in page pixels, so tests can click them with real input.
  function reportLayout() {
    var rects = {};
    var controls = document.querySelectorAll('button[id], a[id], input[id], #drag-area');
    for (var i = 0; i < controls.length; i++) {
      var r = controls[i].getBoundingClientRect();
      rects[controls[i].id] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
    }
    report('/layout?width=' + window.innerWidth + '&height=' + window.innerHeight +
           '&rects=' + encodeURIComponent(JSON.stringify(rects)));
  }
  window.addEventListener('resize', reportLayout);
  if (document.readyState === 'complete') {
    reportLayout();
  } else {
    window.addEventListener('load', reportLayout);
  }

  var zone = document.getElementById('drop-zone');
  zone.addEventListener('dragover', function (event) { event.preventDefault(); });
  zone.addEventListener('drop', function (event) {
    event.preventDefault();
    var names = [];
    var files = event.dataTransfer ? event.dataTransfer.files : [];
    for (var i = 0; i < files.length; i++) names.push(files[i].name);
    zone.textContent = 'dropped: ' + names.join(', ');
    report('/dropped?names=' + encodeURIComponent(names.join('/')));
  });
})();

// The desktop interface of every application page. It runs in the top frame at the start of every document,
// after the framework has defined window.__velmoraInvoke, and before the page's own scripts.
//
// This file is a template: the build embeds it, and velmora::format_page_script fills in the two placeholders
// below, the platform as a JS string literal and the frameless flag as true or false.
(function () {
  'use strict';

  // A page, or an earlier run of this script in the same document, already has the interface.
  if (window.VelmoDesktop) return;

  var PLATFORM = __VELMORA_PLATFORM__;
  var FRAMELESS = __VELMORA_FRAMELESS__;

  var BANNER_STYLE =
    'position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;' +
    'padding:10px 12px 10px 16px;border-radius:12px;background:#16181D;color:#fff;' +
    'font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)';
  var BUTTON_STYLE =
    'border:0;border-radius:8px;padding:6px 12px;background:#2B59C3;color:#fff;font:inherit;' +
    'font-weight:600;cursor:pointer';
  var ICON_SIZE = 96;

  // Kept at start: page code that later replaces these globals must not change how links are routed.
  var URL_ = window.URL;
  var previousOpen = window.open;

  function noop() {}

  // Calls a command through the framework's bridge. A missing or throwing bridge becomes a rejection, so
  // callers only ever deal with a promise.
  function inv(cmd, args) {
    try {
      return Promise.resolve(window.__velmoraInvoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Starts a command and ignores its outcome.
  function fire(cmd, args) {
    inv(cmd, args).catch(noop);
  }

  // A command's answer, or `fallback` when the command is rejected.
  function ask(cmd, args, fallback) {
    return inv(cmd, args).catch(function () {
      return fallback;
    });
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // The first n UTF-16 units of s, as the page counts length. A surrogate pair split by the cut is dropped
  // whole: half a pair is not text and could not cross the bridge as UTF-8.
  function cut(s, n) {
    var out = s.slice(0, n);
    var last = out.charCodeAt(out.length - 1);
    if (s.length > n && last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
    return out;
  }

  // A file id argument: empty for a missing, null, false, zero or empty value.
  function id(f) {
    return f ? cut(String(f), 36) : '';
  }

  // The badge count as a whole number in 0..9999.
  function badgeCount(n) {
    var x;
    try {
      x = Number(n);
    } catch (e) {
      x = 0;  // a Symbol, for example
    }
    if (!x) x = 0;  // NaN and zero
    return Math.min(9999, Math.max(0, Math.floor(x)));
  }

  // Sends an http(s) address to the host, which decides where it opens. False for anything else.
  function route(u) {
    var url;
    try {
      url = new URL_(String(u), location.href);
    } catch (e) {
      return false;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    fire('open_link', { url: url.href });
    return true;
  }

  var VelmoDesktop = {
    platform: PLATFORM,
    frameless: FRAMELESS,
    winMin: function () {
      fire('win_min');
    },
    winMaxToggle: function () {
      fire('win_max_toggle');
    },
    winClose: function () {
      fire('win_close');
    },
    winDrag: function () {
      fire('win_drag');
    },
    winMaxed: function () {
      return ask('win_state', undefined, false);
    },
    setBadge: function (n) {
      return ask('badge', { n: badgeCount(n) }, undefined);
    },
    downloaded: function (f) {
      return ask('dl_has', { id: id(f) }, false);
    },
    showInFolder: function (f) {
      fire('dl_show', { id: id(f) });
    },
    openFile: function (f) {
      fire('dl_open', { id: id(f) });
    },
    openFolder: function (f) {
      fire('dl_show_last', { id: id(f) });
    },
    onDownloaded: function (cb) {
      function listener(e) {
        var d = (e && e.detail) || {};
        cb({ name: text(d.name), fileId: d.fileId ? id(d.fileId) : null });
      }
      window.addEventListener('velmo-desktop-downloaded', listener);
      return function () {
        window.removeEventListener('velmo-desktop-downloaded', listener);
      };
    },
    downloadPrefs: function () {
      return ask('dl_prefs', undefined, null);
    },
    chooseDownloadFolder: function () {
      return ask('dl_choose', undefined, null);
    },
    resetDownloadFolder: function () {
      return ask('dl_reset', undefined, null);
    },
    setAskEachDownload: function (on) {
      return ask('dl_ask', { on: !!on }, null);
    },
  };
  window.VelmoDesktop = VelmoDesktop;

  // ---- Application badge
  navigator.setAppBadge = function (n) {
    VelmoDesktop.setBadge(n === undefined || n === null ? 1 : n);
    return Promise.resolve();
  };
  navigator.clearAppBadge = function () {
    VelmoDesktop.setBadge(0);
    return Promise.resolve();
  };

  // ---- Notifications
  // Makes the notification picture: the centred square of a same-origin picture, 96 x 96, as PNG bytes.
  // Calls done with an array of numbers 0..255, or with null when there is no usable picture.
  function loadIcon(path, done) {
    var src;
    try {
      src = new URL_(path, location.href);
    } catch (e) {
      return done(null);
    }
    // "//host/..." also begins with "/": another site's picture could never be read back anyway.
    if (src.origin !== location.origin) return done(null);
    var img = new Image();
    img.onerror = function () {
      done(null);
    };
    img.onload = function () {
      try {
        var w = img.naturalWidth;
        var h = img.naturalHeight;
        var side = Math.min(w, h);
        if (!side) return done(null);
        var canvas = document.createElement('canvas');
        canvas.width = ICON_SIZE;
        canvas.height = ICON_SIZE;
        // The largest centred square, scaled to the icon size.
        canvas
          .getContext('2d')
          .drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, ICON_SIZE, ICON_SIZE);
        encodePng(canvas, done);
      } catch (e) {
        done(null);  // e.g. a tainted canvas
      }
    };
    img.src = src.href;
  }

  function encodePng(canvas, done) {
    if (typeof canvas.toBlob === 'function') {
      canvas.toBlob(function (blob) {
        if (!blob) return done(null);
        blob.arrayBuffer().then(
          function (buf) {
            done(buf.byteLength ? Array.from(new Uint8Array(buf)) : null);
          },
          function () {
            done(null);
          }
        );
      }, 'image/png');
      return;
    }
    var url = canvas.toDataURL('image/png');
    var comma = url.indexOf(',');
    var raw = comma < 0 ? '' : atob(url.slice(comma + 1));
    if (!raw) return done(null);
    var bytes = new Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    done(bytes);
  }

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      var o = options || {};
      var data = o.data;
      var args = {
        title: cut(text(title), 200),
        body: cut(text(o.body), 500),
        url: data === undefined || data === null ? '' : text(data.url),
        icon: null,
      };
      var send = function (icon) {
        args.icon = icon;
        fire('notify', args);
      };
      var path = text(o.icon);
      if (path.charAt(0) !== '/') {
        send(null);
      } else {
        loadIcon(path, send);
      }
    }

    close() {}

    static get permission() {
      return 'granted';
    }

    static requestPermission(cb) {
      if (typeof cb === 'function') cb('granted');
      return Promise.resolve('granted');
    }
  }
  window.Notification = Notification;

  // ---- New windows
  window.open = function (u) {
    if (u && route(u)) return null;
    return previousOpen.apply(window, arguments);
  };

  window.addEventListener(
    'click',
    function (e) {
      var node = e.target;
      // A click dispatched on a text node has that node as its target; links are found from its parent.
      if (node && node.nodeType !== 1) node = node.parentElement;
      if (!node || typeof node.closest !== 'function') return;
      var link = node.closest('a[target=_blank]');
      if (!link) return;
      var href = link.href;
      if (href && typeof href !== 'string') href = href.animVal;  // an SVG link's href is an animated string
      if (href && route(href)) e.preventDefault();
    },
    true
  );

  // ---- Reload keys: check for an update, then reload.
  window.addEventListener(
    'keydown',
    function (e) {
      var k = e.key;
      if (k === 'F5' || ((e.ctrlKey || e.metaKey) && !e.altKey && (k === 'r' || k === 'R'))) {
        e.preventDefault();
        fire('check_update');
        location.reload();
      }
    },
    true
  );

  // ---- Update banner
  function showUpdate(version) {
    if (document.getElementById('velmo-upd')) return;
    var parent = document.body || document.documentElement;
    if (!parent) {
      // A document that has no element yet: show the banner once the parser has made some.
      if (document.readyState === 'loading') {
        document.addEventListener(
          'DOMContentLoaded',
          function () {
            showUpdate(version);
          },
          { once: true }
        );
      }
      return;
    }
    var banner = document.createElement('div');
    banner.id = 'velmo-upd';
    banner.setAttribute('role', 'status');
    banner.setAttribute('style', BANNER_STYLE);
    var label = document.createElement('span');
    label.textContent = '새 판이 있어요 (' + cut(String(version), 20) + ')';
    var button = document.createElement('button');
    button.setAttribute('style', BUTTON_STYLE);
    button.textContent = '다시 시작';
    button.addEventListener('click', function () {
      button.disabled = true;
      // On success the host restarts or installs, so the button stays disabled.
      inv('update_now').catch(function () {
        button.disabled = false;
      });
    });
    banner.appendChild(label);
    banner.appendChild(button);
    parent.appendChild(banner);
  }
  window.__velmoUpdate = showUpdate;

  // Last: an update that was already waiting when this document started.
  inv('update_ready').then(function (version) {
    if (version) showUpdate(version);
  }, noop);
})();

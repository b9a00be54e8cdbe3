// The page's own title bar: a frameless window (the program's main window) has no other, so every page of
// the demo origin that the main window can show carries one; a framed window (a chat window) needs none.
// A page may bring its own #titlebar (the start page); the others get one made here.
(function () {
  'use strict';
  var d = window.VelmoDesktop;
  if (!document.getElementById('titlebar')) {
    if (!d || !d.frameless) return;
    var bar = document.createElement('header');
    bar.id = 'titlebar';
    var drag = document.createElement('div');
    drag.id = 'drag-area';
    drag.title = 'drag to move the window';
    drag.textContent = document.title;
    var buttons = document.createElement('div');
    buttons.id = 'window-buttons';
    [['btn-min', 'minimise', '\u2013'], ['btn-max', 'maximise or restore', '\u25A1'],
     ['btn-close', 'close', '\u2715']].forEach(function (b) {
      var button = document.createElement('button');
      button.id = b[0];
      button.title = b[1];
      button.textContent = b[2];
      buttons.appendChild(button);
    });
    bar.appendChild(drag);
    bar.appendChild(buttons);
    document.body.insertBefore(bar, document.body.firstChild);
    fetch('/seen?titlebar=' + encodeURIComponent(location.pathname), {cache: 'no-store'}).catch(function () {});
  }
  document.getElementById('drag-area').addEventListener('mousedown', function (event) {
    if (event.button === 0 && window.VelmoDesktop) window.VelmoDesktop.winDrag();
  });
  document.getElementById('drag-area').addEventListener('dblclick', function () {
    if (window.VelmoDesktop) window.VelmoDesktop.winMaxToggle();
  });
  document.getElementById('btn-min').addEventListener('click', function () {
    if (window.VelmoDesktop) window.VelmoDesktop.winMin();
  });
  document.getElementById('btn-max').addEventListener('click', function () {
    if (window.VelmoDesktop) window.VelmoDesktop.winMaxToggle();
  });
  document.getElementById('btn-close').addEventListener('click', function () {
    if (window.VelmoDesktop) window.VelmoDesktop.winClose();
  });
})();

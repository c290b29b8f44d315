// Scales the card down uniformly when the window is smaller than it; never up.
(function () {
  'use strict';
  var card = document.getElementById('card');
  if (!card) return;

  // A title or artist cut short is a stop for the keyboard (a tap focuses it too), since its
  // tooltip needs a mouse. Focused, it shows as much more of itself as the window has room for
  // beside the card and scrolls the rest, so the card never grows past the window.
  var texts = [document.getElementById('title'), document.getElementById('artist')].filter(Boolean);

  function close(el) {
    el.classList.remove('open');
    el.style.maxHeight = '';
    el.scrollTop = 0;
  }

  // The card's zoom is 1 here; zoom is what fit will set. The room given is whole lines.
  function open(el, zoom) {
    var clamped = el.clientHeight;
    var line = clamped / (parseInt(getComputedStyle(el).webkitLineClamp, 10) || 1);
    var spare = (window.innerHeight - 20) / zoom - card.offsetHeight;
    el.style.maxHeight = (clamped + Math.max(0, Math.floor(spare / line)) * line) + 'px';
    el.classList.add('open');
  }

  function markCut() {
    texts.forEach(function (el) {
      if (el === document.activeElement) return;
      if (el.scrollHeight > el.clientHeight + 1) el.tabIndex = 0;
      else el.removeAttribute('tabindex');
    });
  }

  function fit() {
    card.style.zoom = '1';
    var focused = texts.indexOf(document.activeElement) >= 0 ? document.activeElement : null;
    if (focused) close(focused);
    markCut();
    var s = Math.min(1, (window.innerHeight - 20) / card.offsetHeight, (window.innerWidth - 20) / card.offsetWidth);
    var zoom = s > 0 ? s : 1;
    if (focused && focused.tabIndex === 0) open(focused, zoom);
    card.style.zoom = String(zoom);
  }

  texts.forEach(function (el) {
    el.addEventListener('focus', function () {
      var zoom = Number(card.style.zoom) || 1;
      card.style.zoom = '1';
      open(el, zoom);
      card.style.zoom = String(zoom);
    });
    el.addEventListener('blur', function () {
      close(el);
      markCut();
    });
  });

  window.addEventListener('resize', fit);
  if (window.RadioPlayer) {
    window.RadioPlayer.on('meta', function () { setTimeout(fit, 0); });
  }
  fit();
  setTimeout(fit, 300);
})();

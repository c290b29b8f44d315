// Wires the card to the playback engine and, when the host provides them, to its bridge.
(function () {
  'use strict';
  var player = window.RadioPlayer;
  if (!player) return;

  function byId(id) { return document.getElementById(id); }
  var card = byId('card');
  var statusLine = byId('status');
  var title = byId('title');
  var artist = byId('artist');
  var cover = byId('art');
  var volume = byId('vol');
  var button = byId('play');

  // The bridge answers with a promise; a refusal there must not reach the console.
  function quiet(result) {
    if (result && typeof result.then === 'function') result.then(null, function () {});
  }

  player.init(byId('aud'));
  if (!player.volumeSupported()) card.classList.add('novol');

  // A screen reader reads the slider's raw value ("0.9") unless told otherwise.
  function volumeChanged() {
    player.setVolume(Number(volume.value));
    volume.setAttribute('aria-valuetext', Math.round(Number(volume.value) * 100) + ' %');
  }
  volume.addEventListener('input', volumeChanged);
  volumeChanged();

  button.addEventListener('click', function () { player.toggle(); });

  player.on('state', function (e) {
    var classes = card.className.replace(/(^|\s)(playing|loading)(?=\s|$)/g, '$1').replace(/\s+$/, '');
    card.className = e.state !== 'paused' ? classes + ' ' + e.state : classes;
    button.setAttribute('aria-pressed', String(e.state !== 'paused'));
    // A live region may announce every write, and reconnection repeats its texts.
    var text = e.status || 'In pausa';
    if (statusLine.textContent !== text) statusLine.textContent = text;
  });

  // The host's media controls show the cover the card shows, once it has loaded, and the
  // logo while the card shows the logo ("").
  var shownCover = '';
  function coverShown(url) {
    if (url === shownCover) return;
    shownCover = url;
    if (typeof window.svCover === 'function') quiet(window.svCover(url));
  }

  // The cover the card is showing or loading. A load that ends after the song changed
  // must not show its cover under the next song.
  var coverFor = '';
  function showCover(url) {
    coverFor = url;
    if (!url) {
      cover.hidden = true;
      coverShown('');
      return;
    }
    // A cover already shown stays until the new one has loaded.
    cover.onload = function () {
      if (coverFor !== url) return;
      cover.hidden = false;
      coverShown(url);
    };
    cover.onerror = function () {
      if (coverFor !== url) return;
      cover.hidden = true;
      coverShown('');
    };
    cover.src = url;
  }

  player.on('meta', function (m) {
    title.textContent = m.title;
    artist.textContent = m.artist;
    // Long texts are cut short on the card; the whole text shows on hover, and on focus (fit.js).
    title.title = m.title;
    artist.title = m.artist;
    document.title = m.artist + ' \u2013 ' + m.title;
    showCover(m.art);
  });

  player.on('meta', function (m) {
    if (typeof window.svMeta === 'function') quiet(window.svMeta(m.artist, m.title));
  });

  player.on('state', function (e) {
    if (typeof window.svState === 'function') quiet(window.svState(e.state));
  });

  // The stream starts once the page has loaded, not while it is loading: WebKitGTK counts a
  // media load begun before then as part of the page's own load, which a live stream never
  // lets finish, and it then keeps a record of every later request for as long as the page
  // lives. A start the listener has made in the meantime stands.
  function start() {
    setTimeout(function () { if (!player.isActive()) player.play(); }, 0);
  }
  // A page the host loads again while the listener had paused (after a lost engine process,
  // or to move to an updated runtime) comes back paused, without a moment of sound.
  if (window.svStartPaused === true) player.stop();
  else if (document.readyState === 'complete') start();
  else window.addEventListener('load', start);
})();

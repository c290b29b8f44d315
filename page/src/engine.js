// Playback engine of the player page: keeps the live stream running, follows the
// station's now-playing endpoint and informs the system's media controls.
(function () {
  'use strict';

  // The @…@ values are filled in by page/bundle.cmake from the build's station settings.
  var CONFIG = {
    api: '@SONVELLA_API_URL@',
    site: '@SONVELLA_SITE_URL@',
    fallbackStreams: [
      { code: '@SONVELLA_STREAM_CODE@', type: 'audio/mpeg', format: 'mp3' }
    ],
    preferredOrder: ['mp3'],
    metadataEvery: 15000,
    watchdogEvery: 5000,
    maxBackoff: 15000
  };

  var DEFAULT_META = Object.freeze({
    title: 'Sonvella Rarodo in diretta',
    artist: 'Sempre accesa, sempre con te',
    art: ''
  });

  // The server's placeholder artwork counts as no cover.
  var DEFAULT_ART = /(album_art\.|generic_song|\/static\/img\/)/i;

  var TEXT_CONNECTING = 'Connessione\u2026';
  var TEXT_RESTORING = 'Ripristino del flusso\u2026';
  var TEXT_BUFFERING = 'Buffering\u2026';
  var TEXT_LIVE = 'In diretta';
  var TEXT_PAUSED = 'In pausa';
  var TEXT_BLOCKED = 'Tocca play per ascoltare';

  var audio = null;
  var streams = [];
  var streamIndex = 0;
  var wantPlaying = false;
  var internalStop = false;
  var state = 'paused';
  var retry = 0;
  var retryTimer = null;
  var attemptId = 0;
  var lastTime = -1;
  var frozenTicks = 0;
  var listeners = { state: [], meta: [], status: [] };
  var meta = { title: DEFAULT_META.title, artist: DEFAULT_META.artist, art: '' };
  var sessionHandlersSet = false;
  // The metadata last handed to the media session and what it shows: setting it again makes
  // the browser fetch the artwork again, so it is set only when that changed or was replaced.
  var sessionMetadata = null;
  var sessionKey = '';
  var loadedArt = ''; // the last cover the page has loaded
  var artImage = null;

  function emit(name, payload) {
    var list = listeners[name].slice();
    for (var i = 0; i < list.length; i++) {
      try { list[i](payload); } catch (e) { /* one subscriber never breaks another */ }
    }
  }

  function setState(next, status) {
    state = next;
    emit('state', { state: next, status: status || '' });
  }

  function decode(code) {
    try {
      var bin = window.atob(String(code).split('').reverse().join(''));
      var pct = '';
      for (var i = 0; i < bin.length; i++) {
        pct += '%' + ('0' + bin.charCodeAt(i).toString(16)).slice(-2);
      }
      return decodeURIComponent(pct);
    } catch (e) {
      return '';
    }
  }

  function bust(url) {
    return url + (url.indexOf('?') < 0 ? '?' : '&') + '_t=' + Date.now();
  }

  function mimeFor(format) {
    switch (format) {
      case 'mp3': return 'audio/mpeg';
      case 'ogg':
      case 'vorbis': return 'audio/ogg';
      case 'opus': return 'audio/ogg; codecs="opus"';
      default: return '';
    }
  }

  function canPlay(type) {
    try {
      var answer = audio.canPlayType(type);
      return answer === 'probably' || answer === 'maybe';
    } catch (e) {
      return false;
    }
  }

  function rank(entry) {
    var r = CONFIG.preferredOrder.indexOf(entry.format);
    return r < 0 ? 99 : r;
  }

  function sortStreams(list) {
    var kept = list.filter(function (s) { return canPlay(s.type); });
    if (!kept.length) kept = list.slice();
    // Sorting on (rank, position) keeps equal ranks in their order on every engine.
    return kept
      .map(function (s, i) { return { s: s, r: rank(s), i: i }; })
      .sort(function (a, b) { return a.r - b.r || a.i - b.i; })
      .map(function (x) { return x.s; });
  }

  function fallbackList() {
    var out = [];
    CONFIG.fallbackStreams.forEach(function (f) {
      var url = f.url ? f.url : decode(f.code);
      if (url) out.push({ url: url, type: f.type, format: f.format });
    });
    return out;
  }

  function clearRetry() {
    if (retryTimer !== null) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
  }

  function scheduleAttempt(ms) {
    clearRetry();
    retryTimer = setTimeout(function () {
      retryTimer = null;
      attempt();
    }, ms);
  }

  // The element fires pause and error while we change its source ourselves;
  // for 300 ms after each change those events are not the listener's or the network's.
  function beginInternalChange() {
    internalStop = true;
    setTimeout(function () { internalStop = false; }, 300);
  }

  function attempt() {
    clearRetry();
    if (!wantPlaying) return;
    if (!streams.length) {
      setState('loading', TEXT_CONNECTING);
      scheduleAttempt(3000);
      return;
    }
    var entry = streams[streamIndex % streams.length];
    setState('loading', retry === 0 ? TEXT_CONNECTING : TEXT_RESTORING);
    lastTime = -1;
    frozenTicks = 0;
    var id = ++attemptId;

    beginInternalChange();
    try { audio.src = bust(entry.url); } catch (e) { /* a failed start shows up as an error event */ }
    try { audio.load(); } catch (e) { /* ignored */ }

    var request = null;
    try { request = audio.play(); } catch (e) { request = null; }
    if (request && typeof request.then === 'function') {
      request.then(null, function (err) {
        try {
          if (id !== attemptId || !wantPlaying) return;
          var name = err && err.name;
          if (name === 'AbortError') return;
          if (name === 'NotAllowedError' || name === 'SecurityError') {
            wantPlaying = false;
            setState('paused', TEXT_BLOCKED);
            emit('status', 'blocked');
            return;
          }
          failover();
        } catch (e) { /* never an unhandled rejection */ }
      });
    }
  }

  function failover() {
    if (!wantPlaying) return;
    retry++;
    var n = streams.length;
    if (n >= 2 && retry % n !== 0) {
      clearRetry();
      streamIndex = (streamIndex + 1) % n;
      scheduleAttempt(400);
      return;
    }
    // An empty list divides to Infinity, which gives the longest wait.
    var wait = Math.min(CONFIG.maxBackoff, 1000 * Math.pow(2, Math.min(4, Math.floor(retry / n))));
    setState('loading', TEXT_RESTORING);
    scheduleAttempt(wait);
  }

  function hardStop() {
    beginInternalChange();
    try { audio.pause(); } catch (e) { /* ignored */ }
    try {
      audio.removeAttribute('src');
      // Loading without a source is what actually drops the connection.
      audio.load();
    } catch (e) { /* ignored */ }
  }

  function watchdog() {
    if (!wantPlaying || state === 'paused') return;
    var t;
    try { t = audio.currentTime; } catch (e) { t = -1; }
    if (state === 'playing' && t === lastTime) {
      frozenTicks++;
      if (frozenTicks >= 2) {
        frozenTicks = 0;
        failover();
      }
    } else if (state === 'loading') {
      frozenTicks++;
      if (frozenTicks >= 4) {
        frozenTicks = 0;
        failover();
      }
    } else {
      frozenTicks = 0;
    }
    lastTime = t;
  }

  function onPlaying() {
    retry = 0;
    setState('playing', TEXT_LIVE);
  }

  function onWaiting() {
    if (wantPlaying) setState('loading', TEXT_BUFFERING);
  }

  function onError() {
    if (!internalStop && wantPlaying) failover();
  }

  function onEnded() {
    if (wantPlaying) failover();
  }

  function onPause() {
    if (internalStop || !wantPlaying) return;
    var own = false;
    // At the end of the media the ended event follows and reconnects; after a failed
    // load or a broken connection the element pauses itself and its error event reconnects.
    try { own = !!audio.ended || !!audio.error; } catch (e) { own = false; }
    if (own) return;
    wantPlaying = false;
    clearRetry();
    hardStop();
    setState('paused', TEXT_PAUSED);
  }

  function onOnline() {
    if (!wantPlaying) return;
    retry = 0;
    attempt();
  }

  function onVisibility() {
    var visible = false;
    var paused = false;
    try {
      visible = document.visibilityState === 'visible';
      paused = !!audio.paused;
    } catch (e) { return; }
    if (visible && wantPlaying && paused) attempt();
  }

  function pageVisible() {
    try { return document.visibilityState === 'visible'; } catch (e) { return false; }
  }

  function xhrJSON(url, ok, fail) {
    function failed() {
      if (fail) {
        try { fail(); } catch (e) { /* ignored */ }
      }
    }
    try {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', url, true);
      xhr.timeout = 6000;
      xhr.onreadystatechange = function () {
        if (xhr.readyState !== 4) return;
        if (xhr.status >= 200 && xhr.status < 300) {
          try {
            ok(JSON.parse(xhr.responseText));
          } catch (e) {
            failed();
          }
        } else {
          failed();
        }
      };
      xhr.ontimeout = failed;
      xhr.send();
    } catch (e) {
      failed();
    }
  }

  function cleanArt(url) {
    return url && !DEFAULT_ART.test(url) ? url : '';
  }

  // A JSON object; arrays, null and plain values are not records.
  function record(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  }

  function field(parent, name) {
    var r = record(parent);
    return r ? r[name] : undefined;
  }

  // The station's own text: strings, and numbers or booleans written out; null, objects,
  // arrays and the empty string count as missing.
  function text(value, fallback) {
    if (typeof value === 'number' || typeof value === 'boolean') return String(value);
    return typeof value === 'string' && value ? value : fallback;
  }

  function address(value) {
    return typeof value === 'string' ? value : '';
  }

  function applyMounts(data) {
    // Only a real array is a list: an object with a huge length would hold the page for minutes.
    var mounts = field(field(data, 'station'), 'mounts');
    if (!Array.isArray(mounts) || !mounts.length) return;
    var kept = [];
    for (var i = 0; i < mounts.length; i++) {
      var m = record(mounts[i]) || {};
      var format = typeof m.format === 'string' ? m.format.toLowerCase() : '';
      var type = mimeFor(format);
      if (typeof m.url === 'string' && m.url && type && CONFIG.preferredOrder.indexOf(format) >= 0) {
        kept.push({ url: m.url, type: type, format: format });
      }
    }
    if (!kept.length) return;
    var sorted = sortStreams(kept);
    if (!sorted.length) return;
    if (state === 'paused') streamIndex = 0;
    streams = sorted;
  }

  function refreshMeta() {
    xhrJSON(CONFIG.api + '?_=' + Date.now(), function (data) {
      // An answer that is not a JSON object is no answer: everything stays as it was.
      if (!record(data)) return;
      applyMounts(data);
      var song = record(field(field(data, 'now_playing'), 'song')) || {};
      var next = {
        title: text(song.title, DEFAULT_META.title),
        artist: text(song.artist, DEFAULT_META.artist),
        art: cleanArt(address(song.art))
      };
      var changed = next.title !== meta.title || next.artist !== meta.artist || next.art !== meta.art;
      meta = next;
      if (changed) emit('meta', meta);
    });
  }

  function siteIcons() {
    return [
      { src: CONFIG.site + 'assets/icon-512.png', sizes: '512x512', type: 'image/png' },
      { src: CONFIG.site + 'assets/icon-192.png', sizes: '192x192', type: 'image/png' }
    ];
  }

  // The browser fetches the session's artwork itself, again whenever playback starts, and
  // keeps each request open while the cover host does not answer, until the stream's own
  // connection has to wait. So the session gets a cover only once the page has loaded it,
  // and the website icons until then.
  // One image for every cover: WebKitGTK keeps memory behind each image element it has
  // loaded into, so a new one per song grew the web process for hours of play. A new address
  // given to the same image ends the load of the one before, and only its own load counts.
  function loadArt(url) {
    if (!url || url === loadedArt) return;
    try {
      if (!artImage) artImage = new window.Image();
      artImage.onload = function () {
        loadedArt = url;
        if (meta.art === url) updateMediaSession();
      };
      artImage.src = url;
    } catch (e) { /* no image loading here: the icons stay */ }
  }

  function updateMediaSession() {
    try {
      var session = navigator.mediaSession;
      if (!session || typeof window.MediaMetadata !== 'function') return;
      var art = meta.art && meta.art === loadedArt ? meta.art : '';
      var key = meta.title + '\n' + meta.artist + '\n' + art;
      if (key !== sessionKey || session.metadata !== sessionMetadata) {
        // A cover address the engine cannot resolve (a relative one: the page has no base
        // address) makes the constructor throw; title and artist still go out, with the icons.
        var choices = art ? [[{ src: art, sizes: '512x512' }], siteIcons(), []] : [siteIcons(), []];
        var made = null;
        for (var i = 0; i < choices.length && !made; i++) {
          try {
            made = new window.MediaMetadata({
              title: meta.title,
              artist: meta.artist,
              album: 'Sonvella Rarodo',
              artwork: choices[i]
            });
          } catch (e) { made = null; }
        }
        if (made) {
          session.metadata = made;
          sessionMetadata = session.metadata;
          sessionKey = key;
        }
      }
      if (!sessionHandlersSet) {
        sessionHandlersSet = true;
        session.setActionHandler('play', function () { play(); });
        session.setActionHandler('pause', function () { stop(); });
        session.setActionHandler('stop', function () { stop(); });
      }
    } catch (e) { /* media controls are optional */ }
  }

  function play() {
    wantPlaying = true;
    retry = 0;
    attempt();
  }

  function stop(reason) {
    wantPlaying = false;
    clearRetry();
    hardStop();
    setState('paused', reason || TEXT_PAUSED);
  }

  function on(name, fn) {
    if (Object.prototype.hasOwnProperty.call(listeners, name) && typeof fn === 'function') {
      listeners[name].push(fn);
    }
  }

  function init(audioEl) {
    if (audio || !audioEl) return;
    audio = audioEl;
    try {
      audio.removeAttribute('crossorigin');
      audio.preload = 'none';
    } catch (e) { /* ignored */ }
    streams = sortStreams(fallbackList());

    audio.addEventListener('playing', onPlaying);
    audio.addEventListener('waiting', onWaiting);
    audio.addEventListener('error', onError);
    audio.addEventListener('ended', onEnded);
    audio.addEventListener('pause', onPause);
    window.addEventListener('online', onOnline);
    document.addEventListener('visibilitychange', onVisibility);

    setInterval(watchdog, CONFIG.watchdogEvery);

    on('meta', function () {
      loadArt(meta.art);
      updateMediaSession();
    });
    on('state', function (e) {
      if (e.state === 'playing') updateMediaSession();
    });
    refreshMeta();
    setInterval(function () {
      if (pageVisible() || wantPlaying) refreshMeta();
    }, CONFIG.metadataEvery);
    updateMediaSession();
  }

  window.RadioPlayer = {
    init: init,
    on: on,
    play: play,
    stop: stop,
    toggle: function () {
      if (wantPlaying || state === 'playing' || state === 'loading') stop();
      else play();
    },
    isActive: function () { return wantPlaying || state !== 'paused'; },
    getMeta: function () { return meta; },
    setVolume: function (v) {
      try { audio.volume = v; } catch (e) { /* out of range or no element */ }
      try { audio.muted = v === 0; } catch (e) { /* no element */ }
    },
    setMuted: function (m) {
      try { audio.muted = !!m; } catch (e) { /* no element */ }
    },
    isMuted: function () {
      try { return !!audio.muted; } catch (e) { return false; }
    },
    volumeSupported: function () {
      try {
        var old = audio.volume;
        audio.volume = 0.5;
        var seen = audio.volume;
        audio.volume = old;
        return Math.abs(seen - 0.5) <= 0.01;
      } catch (e) {
        return false;
      }
    },
    defaultMeta: DEFAULT_META
  };
})();

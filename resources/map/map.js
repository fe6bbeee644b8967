// The map page: the window calls these functions by name with string arguments only.
(function () {
  'use strict';

  var tiles = (window.voktConfig && window.voktConfig.tiles) || '';
  var map = L.map('map', { zoomControl: true, attributionControl: true }).setView([20, 0], 2);
  var tileLayer = null;
  var track = null;
  var marker = null;
  var state = {
    token: false, hasGps: false, single: false, mode: 'f', points: 0,
    bounds: null, marker: null, cleared: 0, resets: 0, follow: true
  };
  window.voktState = state;

  function num(text) {
    var v = parseFloat(String(text));
    return isFinite(v) ? v : NaN;
  }

  function validPoint(lat, lon) {
    return !isNaN(lat) && !isNaN(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
  }

  function tipElement(latText, lonText) {
    var div = document.createElement('div');
    div.className = 'vokt-tip';
    var a = document.createElement('div');
    a.textContent = String(latText);
    var b = document.createElement('div');
    b.textContent = String(lonText);
    div.appendChild(a);
    div.appendChild(b);
    return div;
  }

  function overview() {
    if (track && state.points > 1) map.fitBounds(track.getBounds(), { padding: [20, 20] });
    else if (marker) map.setView(marker.getLatLng(), 15);
  }

  // Reads trkpt/rtept/wpt positions; only numbers leave the parsed document.
  function parseGpx(text) {
    text = String(text);
    if (/<!DOCTYPE|<!ENTITY/i.test(text)) return [];
    var doc = new DOMParser().parseFromString(text, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return [];
    var nodes = doc.getElementsByTagName('trkpt');
    if (!nodes.length) nodes = doc.getElementsByTagName('rtept');
    var pts = [];
    for (var i = 0; i < nodes.length; ++i) {
      var lat = num(nodes[i].getAttribute('lat'));
      var lon = num(nodes[i].getAttribute('lon'));
      if (validPoint(lat, lon)) pts.push([lat, lon]);
    }
    return pts;
  }

  var api = {
    // The user's access token: tiles are requested only from now on.
    qZ: function (token) {
      if (tileLayer) map.removeLayer(tileLayer);
      tileLayer = L.tileLayer(tiles, {
        accessToken: String(token), maxZoom: 19, tileSize: 512, zoomOffset: -1,
        attribution: '\u00a9 Mapbox \u00a9 OpenStreetMap'
      }).addTo(map);
      state.token = true;
      return true;
    },
    // A new file: whether it has GPS, whether it is one location, the view mode.
    qH: function (hasGps, single, mode) {
      state.hasGps = String(hasGps) === 't';
      state.single = String(single) === 't';
      state.mode = String(mode) === 'o' ? 'o' : 'f';
      state.follow = state.mode === 'f';
      return true;
    },
    // The whole GPX text of the track.
    qG: function (gpx) {
      var pts = parseGpx(gpx);
      if (track) { map.removeLayer(track); track = null; }
      state.points = pts.length;
      state.bounds = null;
      if (!pts.length) return false;
      track = L.polyline(pts, { color: '#d02020', weight: 3 }).addTo(map);
      var b = track.getBounds();
      state.bounds = [b.getSouth(), b.getWest(), b.getNorth(), b.getEast()];
      overview();
      return true;
    },
    // The playback position.
    qI: function (lat, lon, latText, lonText) {
      var la = num(lat), lo = num(lon);
      if (!validPoint(la, lo)) return false;
      if (!marker) marker = L.marker([la, lo]).addTo(map);
      else marker.setLatLng([la, lo]);
      marker.unbindTooltip();
      marker.bindTooltip(tipElement(latText, lonText), { direction: 'top' });
      state.marker = [la, lo];
      if (state.follow || state.single) map.setView([la, lo], Math.max(map.getZoom(), 15));
      return true;
    },
    // The file was closed.
    qJ: function () {
      if (track) { map.removeLayer(track); track = null; }
      if (marker) { map.removeLayer(marker); marker = null; }
      state.points = 0; state.bounds = null; state.marker = null; state.cleared++;
      map.setView([20, 0], 2);
      return true;
    },
    // Reset the view.
    qK: function () {
      state.resets++;
      if (state.follow && marker) map.setView(marker.getLatLng(), 15);
      else overview();
      return true;
    },
    // Follow ("f") or track overview ("o").
    qL: function (mode) {
      state.mode = String(mode) === 'o' ? 'o' : 'f';
      state.follow = state.mode === 'f';
      if (!state.follow) overview();
      else if (marker) map.setView(marker.getLatLng(), 15);
      return true;
    }
  };

  // Print header and footer, set as text.
  window.voktPrintSetup = function (path, page, footer) {
    document.getElementById('print-path').textContent = String(path);
    document.getElementById('print-page').textContent = String(page);
    document.getElementById('print-footer').textContent = String(footer);
    map.invalidateSize();
    return true;
  };

  // A long argument waits on the program's own scheme, fetched once.
  window.voktFetchArg = function (url) {
    url = String(url);
    if (url.indexOf('vokt-map://app/arg/') !== 0) return '';
    var x = new XMLHttpRequest();
    x.open('GET', url, false);
    x.overrideMimeType('text/plain; charset=utf-8');
    x.send(null);
    return x.status === 200 || x.status === 0 ? String(x.responseText) : '';
  };

  window.vokt = api;
  window.voktFunctions = Object.keys(api);
})();

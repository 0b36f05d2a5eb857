'use strict';
(function () {
  // The server forgets a player silent for longer than this.
  const STALE_SECONDS = 10;
  const POLL_MS = 1000;
  // Past this many players the world is large: the page asks only for what its view
  // shows, and where that is more than this, for a count per area of a grid instead.
  const MOST = 2000;
  const GRID = 48;
  const TOP = 4294967295;
  // Rows the table keeps in a large world, so a poll rebuilds a bounded table.
  const TABLE_ROWS = 200;
  const AXES = { xy: ['x', 'y'], xz: ['x', 'z'], yz: ['y', 'z'] };
  const MESSAGES = {
    unauthorized: 'The password was refused. Reload the page to enter it again.',
    unreachable: 'No answer from the server. Trying again every second.',
  };

  const body = document.body;
  const canvas = document.getElementById('map');
  const context = canvas.getContext('2d');
  const overlay = document.getElementById('overlay');
  const tbody = document.querySelector('#players tbody');
  const search = document.getElementById('search');
  const planeSelect = document.getElementById('plane');

  let players = []; // {name, x, y, z, silent} of the latest poll
  let areas = null; // counts per area of the latest poll, when it had too many players to list
  let known = 0; // players in the world
  let large = false; // the world holds more than MOST players
  let pollBytes = 0; // bytes of the latest poll's answer, and the most of any poll
  let mostPollBytes = 0;
  let polledAt = 0; // performance.now() of that poll
  let plane = planeSelect.value;
  let view = { cx: 0, cy: 0, scale: 1 }; // world point at the centre, pixels per unit
  let fitted = false; // the view has been fitted to players, or the user has moved it
  // Polls left to zoom a fit further in: a large world's counts over the whole range may
  // all fall in one area, and each poll of the fitted view shows them finer.
  let refine = 0;
  let highlighted = null;
  let sortKey = 'name';
  let sortDirection = 1;
  let previous = null; // {stored, seconds} of the previous poll, for the rate
  let width = 0;
  let height = 0;
  let drawPending = false;
  const dots = new Map(); // name -> [x, y] on the canvas at the last draw
  const rows = new Map(); // name -> table row, reused from poll to poll
  const labelWidths = new Map(); // name -> measured label width

  // Relative, so the page also works under a proxy's path prefix; without any user
  // name and password that the page's own address may carry, which fetch refuses.
  // With the bound on players always; in a large world, with the box the view shows
  // (the plane's two axes, the third one whole).
  function dataUrl() {
    const url = new URL('map.json', location.href);
    url.username = '';
    url.password = '';
    url.searchParams.set('most', MOST);
    url.searchParams.set('plane', plane);
    url.searchParams.set('grid', GRID);
    if (large && fitted && width > 0) {
      const [a, b] = AXES[plane];
      const clamp = (v) => Math.min(Math.max(v, 0), TOP);
      const low = { x: 0, y: 0, z: 0 };
      const high = { x: TOP, y: TOP, z: TOP };
      low[a] = clamp(Math.floor(view.cx - width / 2 / view.scale));
      high[a] = clamp(Math.ceil(view.cx + width / 2 / view.scale));
      low[b] = clamp(Math.floor(view.cy - height / 2 / view.scale));
      high[b] = clamp(Math.ceil(view.cy + height / 2 / view.scale));
      if (low[a] > high[a] || low[b] > high[b]) return null; // the view is off the world
      url.searchParams.set('box', [low.x, low.y, low.z, high.x, high.y, high.z].join(','));
    }
    return url.href;
  }

  function setState(state) {
    body.dataset.state = state;
    document.getElementById('status').textContent =
      { live: 'live', unauthorized: 'password refused', unreachable: 'server unreachable' }[state] || state;
    overlay.hidden = !(state in MESSAGES);
    document.getElementById('overlay-text').textContent = MESSAGES[state] || '';
  }

  // A poll is not cut short: the browser may be asking for the password meanwhile.
  // One that takes long shows as no answer until it ends.
  async function poll() {
    const timer = setTimeout(() => setState('unreachable'), 5000);
    try {
      const url = dataUrl();
      const response = url && (await fetch(url, { cache: 'no-store' }));
      if (!response) {
        receive({ players: [], known: known, seconds: 0, reportsStored: 0 });
      } else if (response.status === 401) {
        setState('unauthorized');
      } else if (!response.ok) {
        setState('unreachable');
      } else {
        const text = await response.text();
        pollBytes = text.length;
        mostPollBytes = Math.max(mostPollBytes, pollBytes);
        receive(JSON.parse(text));
        setState('live');
      }
    } catch (error) {
      setState('unreachable');
    } finally {
      clearTimeout(timer);
      setTimeout(poll, POLL_MS);
    }
  }

  function receive(data) {
    areas = data.areas || null;
    known = data.known === undefined ? data.players.length : data.known;
    const wasLarge = large;
    large = known > MOST;
    // A large world's table keeps a bounded part of what the view shows.
    players = data.players;
    polledAt = performance.now();
    if (large !== wasLarge) fitted = false;
    if (previous && data.seconds > previous.seconds) {
      const rate = (data.reportsStored - previous.stored) / (data.seconds - previous.seconds);
      document.getElementById('rate').textContent = rate < 10 ? rate.toFixed(1) : Math.round(rate);
    }
    previous = { stored: data.reportsStored, seconds: data.seconds };
    document.getElementById('count').textContent = known;
    const names = new Set(players.map((p) => p.name));
    for (const name of labelWidths.keys()) {
      if (!names.has(name)) labelWidths.delete(name);
    }
    if (!fitted) refine = 8;
    if (refine > 0 && areas) {
      refine = fitAreas() >= GRID / 4 ? 0 : refine - 1;
    } else if (refine > 0) {
      if (players.length) fitPlayers();
      refine = 0;
    }
    updateTable();
    updateSearch();
    requestDraw();
  }

  // --- view -------------------------------------------------------------------

  function coordinates(player) {
    const [a, b] = AXES[plane];
    return [player[a], player[b]];
  }

  function toScreen(a, b) {
    return [width / 2 + (a - view.cx) * view.scale, height / 2 - (b - view.cy) * view.scale];
  }

  // The world spans more than a poll lists: fit the view to the areas that hold players.
  // Gives how many areas the players span, along the wider of the two axes.
  function fitAreas() {
    const [low, high, grid] = [areas.low, areas.high, areas.grid];
    const width = (high[0] - low[0] + 1) / grid;
    const height = (high[1] - low[1] + 1) / grid;
    let minI = Infinity, maxI = -Infinity, minJ = Infinity, maxJ = -Infinity;
    areas.counts.forEach((count, index) => {
      if (!count) return;
      const i = index % grid;
      const j = Math.floor(index / grid);
      minI = Math.min(minI, i); maxI = Math.max(maxI, i);
      minJ = Math.min(minJ, j); maxJ = Math.max(maxJ, j);
    });
    if (minI === Infinity) return 0;
    fitTo(low[0] + minI * width, low[0] + (maxI + 1) * width, low[1] + minJ * height, low[1] + (maxJ + 1) * height);
    return Math.max(maxI - minI, maxJ - minJ) + 1;
  }

  function fitTo(minA, maxA, minB, maxB) {
    const margin = 40;
    view = {
      cx: (minA + maxA) / 2,
      cy: (minB + maxB) / 2,
      scale: Math.min(Math.max(width - 2 * margin, 1) / Math.max(maxA - minA, 1),
        Math.max(height - 2 * margin, 1) / Math.max(maxB - minB, 1)),
    };
    fitted = true;
    requestDraw();
  }

  function fit() {
    if (large) {
      // The next poll asks for the whole world, and its areas give the fit.
      fitted = false;
      return;
    }
    fitPlayers();
  }

  function fitPlayers() {
    if (!players.length) return;
    let minA = Infinity, maxA = -Infinity, minB = Infinity, maxB = -Infinity;
    for (const player of players) {
      const [a, b] = coordinates(player);
      minA = Math.min(minA, a); maxA = Math.max(maxA, a);
      minB = Math.min(minB, b); maxB = Math.max(maxB, b);
    }
    const margin = 40;
    const spanA = Math.max(maxA - minA, 1);
    const spanB = Math.max(maxB - minB, 1);
    view = {
      cx: (minA + maxA) / 2,
      cy: (minB + maxB) / 2,
      scale: Math.min(Math.max(width - 2 * margin, 1) / spanA, Math.max(height - 2 * margin, 1) / spanB),
    };
    if (maxA === minA && maxB === minB) view.scale = 1;
    fitted = true;
    requestDraw();
  }

  function resize() {
    const ratio = window.devicePixelRatio || 1;
    width = canvas.clientWidth;
    height = canvas.clientHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    requestDraw();
  }

  function requestDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      draw();
    });
  }

  function colour(silent) {
    const t = Math.min(Math.max(silent / STALE_SECONDS, 0), 1);
    return 'hsl(' + Math.round(130 * (1 - t)) + ', 75%, 55%)';
  }

  // A count per area: shaded by how many, with the number where it fits.
  function drawAreas() {
    const [low, high, grid] = [areas.low, areas.high, areas.grid];
    const w = (high[0] - low[0] + 1) / grid;
    const h = (high[1] - low[1] + 1) / grid;
    let most = 1;
    for (const count of areas.counts) most = Math.max(most, count);
    context.textAlign = 'center';
    areas.counts.forEach((count, index) => {
      if (!count) return;
      const i = index % grid;
      const j = Math.floor(index / grid);
      const [x0, y0] = toScreen(low[0] + i * w, low[1] + (j + 1) * h);
      const [x1, y1] = toScreen(low[0] + (i + 1) * w, low[1] + j * h);
      if (x1 < 0 || y1 < 0 || x0 > width || y0 > height) return;
      const t = Math.log(1 + count) / Math.log(1 + most);
      context.fillStyle = 'rgba(95, 180, 255, ' + (0.15 + 0.7 * t).toFixed(3) + ')';
      context.fillRect(x0, y0, Math.max(x1 - x0, 1), Math.max(y1 - y0, 1));
      if (x1 - x0 > 28 && y1 - y0 > 14) {
        context.fillStyle = '#ffffff';
        context.fillText(String(count), (x0 + x1) / 2, (y0 + y1) / 2);
      }
    });
    context.textAlign = 'left';
  }

  function draw() {
    context.clearRect(0, 0, width, height);
    dots.clear();
    const since = (performance.now() - polledAt) / 1000;
    context.font = '12px system-ui, sans-serif';
    context.textBaseline = 'middle';
    if (areas) {
      drawAreas();
      drawAxes();
      return;
    }
    if (!players.length && !large) {
      context.fillStyle = '#9aa6b2';
      context.textAlign = 'center';
      context.fillText('No player has reported in the last ' + STALE_SECONDS + ' s', width / 2, height / 2);
    }
    context.textAlign = 'left';
    for (const player of players) {
      const [x, y] = toScreen(...coordinates(player));
      dots.set(player.name, [x, y]);
      if (x < -10 || y < -10 || x > width + 10 || y > height + 10) continue;
      context.fillStyle = colour(player.silent + since);
      context.beginPath();
      context.arc(x, y, 4, 0, 2 * Math.PI);
      context.fill();
    }
    drawLabels(since);
    const mark = highlighted && dots.get(highlighted);
    if (mark) {
      context.strokeStyle = '#5fb4ff';
      context.lineWidth = 2;
      context.beginPath();
      context.arc(mark[0], mark[1], 10, 0, 2 * Math.PI);
      context.stroke();
    }
    drawAxes();
  }

  // Labels go where they fit: the highlighted player first, then the freshest; one
  // that would overlap a label already placed is left out.
  function drawLabels(since) {
    const cell = 64;
    const taken = new Map();
    const key = (i, j) => i * 100003 + j;
    const order = players.slice().sort((p, q) => (q.name === highlighted) - (p.name === highlighted) || p.silent - q.silent);
    for (const player of order) {
      const [x, y] = dots.get(player.name);
      if (x < 0 || y < 0 || x > width || y > height) continue;
      let w = labelWidths.get(player.name);
      if (w === undefined) {
        w = context.measureText(player.name).width;
        labelWidths.set(player.name, w);
      }
      const box = { left: x + 7, top: y - 8, right: x + 9 + w, bottom: y + 8 };
      const cells = [];
      let free = true;
      for (let i = Math.floor(box.left / cell); i <= Math.floor(box.right / cell) && free; ++i) {
        for (let j = Math.floor(box.top / cell); j <= Math.floor(box.bottom / cell) && free; ++j) {
          const placed = taken.get(key(i, j));
          if (placed) {
            free = !placed.some((o) => o.left < box.right && box.left < o.right && o.top < box.bottom && box.top < o.bottom);
          }
          cells.push(key(i, j));
        }
      }
      if (!free) continue;
      for (const c of cells) {
        if (!taken.has(c)) taken.set(c, []);
        taken.get(c).push(box);
      }
      context.fillStyle = player.name === highlighted ? '#ffffff' : '#c8d1da';
      context.fillText(player.name, x + 8, y);
    }
  }

  function drawAxes() {
    const [a, b] = AXES[plane];
    context.strokeStyle = '#6b7785';
    context.fillStyle = '#9aa6b2';
    context.lineWidth = 1;
    context.beginPath();
    context.moveTo(16, height - 16);
    context.lineTo(56, height - 16);
    context.moveTo(16, height - 16);
    context.lineTo(16, height - 56);
    context.stroke();
    context.textAlign = 'left';
    context.fillText(a.toUpperCase(), 60, height - 16);
    context.fillText(b.toUpperCase(), 12, height - 64);
  }

  // --- table ------------------------------------------------------------------

  function byKey(p, q) {
    const a = p[sortKey];
    const b = q[sortKey];
    return (a < b ? -1 : a > b ? 1 : 0) * sortDirection;
  }

  // Every player of a small world; in a large one the first TABLE_ROWS in the table's order.
  function tablePlayers() {
    const sorted = players.slice().sort(byKey);
    return large ? sorted.slice(0, TABLE_ROWS) : sorted;
  }

  function updateTable() {
    const shown = tablePlayers();
    const names = new Set(shown.map((p) => p.name));
    for (const [name, row] of rows) {
      if (!names.has(name)) {
        row.remove();
        rows.delete(name);
      }
    }
    for (const player of shown) {
      let row = rows.get(player.name);
      if (!row) {
        row = document.createElement('tr');
        row.dataset.name = player.name;
        for (let i = 0; i < 5; ++i) row.appendChild(document.createElement('td'));
        row.cells[0].textContent = player.name;
        row.cells[0].title = player.name;
        row.addEventListener('click', () => highlight(row.dataset.name));
        rows.set(player.name, row);
      }
      row.cells[1].textContent = player.x;
      row.cells[2].textContent = player.y;
      row.cells[3].textContent = player.z;
      row.cells[4].textContent = player.silent.toFixed(1);
    }
    placeRows(shown);
  }

  function sortTable() {
    placeRows(tablePlayers());
  }

  function placeRows(shown) {
    const fragment = document.createDocumentFragment();
    for (const player of shown) {
      const row = rows.get(player.name);
      if (!row) continue;
      row.classList.toggle('highlighted', player.name === highlighted);
      fragment.appendChild(row);
    }
    tbody.appendChild(fragment);
  }

  for (const th of document.querySelectorAll('#players th')) {
    th.addEventListener('click', () => {
      sortDirection = sortKey === th.dataset.key ? -sortDirection : 1;
      sortKey = th.dataset.key;
      for (const other of document.querySelectorAll('#players th')) other.removeAttribute('aria-sort');
      th.setAttribute('aria-sort', sortDirection > 0 ? 'ascending' : 'descending');
      sortTable();
    });
  }

  // --- search -----------------------------------------------------------------

  function highlight(name) {
    highlighted = name;
    const player = players.find((p) => p.name === name);
    if (player) {
      [view.cx, view.cy] = coordinates(player);
      fitted = true;
    }
    sortTable();
    requestDraw();
  }

  // An exact name first, then the first name (in order) that holds the text in any case.
  function findPlayer(text) {
    if (players.some((p) => p.name === text)) return text;
    const lower = text.toLowerCase();
    const matches = players.filter((p) => p.name.toLowerCase().includes(lower)).map((p) => p.name).sort();
    return matches.length ? matches[0] : null;
  }

  function updateSearch() {
    const text = search.value.trim();
    search.classList.toggle('missing', text !== '' && !findPlayer(text));
  }

  search.addEventListener('input', () => {
    const text = search.value.trim();
    const name = text ? findPlayer(text) : null;
    search.classList.toggle('missing', text !== '' && !name);
    if (name) {
      highlight(name);
    } else {
      highlighted = null;
      sortTable();
      requestDraw();
    }
  });

  // --- interaction ------------------------------------------------------------

  planeSelect.addEventListener('change', () => {
    plane = planeSelect.value;
    fit();
    requestDraw();
  });
  document.getElementById('fit').addEventListener('click', fit);

  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const rect = canvas.getBoundingClientRect();
    const mx = event.clientX - rect.left;
    const my = event.clientY - rect.top;
    // The world point under the pointer stays under it.
    const a = view.cx + (mx - width / 2) / view.scale;
    const b = view.cy - (my - height / 2) / view.scale;
    view.scale = Math.min(Math.max(view.scale * Math.exp(-event.deltaY * 0.0015), 1e-7), 1e3);
    view.cx = a - (mx - width / 2) / view.scale;
    view.cy = b + (my - height / 2) / view.scale;
    fitted = true;
    requestDraw();
  }, { passive: false });

  let drag = null;
  canvas.addEventListener('pointerdown', (event) => {
    drag = { x: event.clientX, y: event.clientY, cx: view.cx, cy: view.cy };
    canvas.setPointerCapture(event.pointerId);
    canvas.classList.add('dragging');
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!drag) return;
    view.cx = drag.cx - (event.clientX - drag.x) / view.scale;
    view.cy = drag.cy + (event.clientY - drag.y) / view.scale;
    fitted = true;
    requestDraw();
  });
  const endDrag = () => {
    drag = null;
    canvas.classList.remove('dragging');
  };
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);

  // --- messages ---------------------------------------------------------------

  // The newest messages, newest on top. The page asks once for the latest few, then keeps
  // the world's event stream open and shows each message as it is sent. The stream goes
  // the way the page's polls go: relative, with the Basic credentials the browser keeps
  // for this page (an EventSource cannot set a header). When the stream ends or breaks the
  // browser opens it again by itself, telling the world the last Id it had
  // (Last-Event-ID); one that the world refused (401, or a world without a stream) is
  // begun afresh once the map's own poll is answered again.
  const MESSAGES_SHOWN = 50;
  const STREAM_RETRY_MS = 3000;
  const messageList = document.getElementById('message-list');
  let lastMessageId = null;
  let stream = null;

  function pageUrl(path, query) {
    const url = new URL(path, location.href);
    url.username = '';
    url.password = '';
    url.search = query;
    return url.href;
  }

  async function startMessages() {
    try {
      const response = await fetch(pageUrl('messages', '?last=' + MESSAGES_SHOWN), { cache: 'no-store' });
      if (!response.ok) throw new Error(response.statusText);
      receiveMessages(await response.json());
      openStream();
    } catch (error) {
      // The map's own poll shows the server's state.
      setTimeout(startMessages, STREAM_RETRY_MS);
    }
  }

  function openStream() {
    const source = new EventSource(pageUrl('events', '?after=' + lastMessageId));
    stream = source;
    source.addEventListener('message', (event) => receiveMessages([JSON.parse(event.data)]));
    // A lost event says the world dropped messages before the page read them; the list
    // shows only the newest anyway. A reset is followed by the browser's reconnect.
    source.addEventListener('error', () => {
      if (source.readyState !== EventSource.CLOSED) return;
      stream = null;
      const retry = () => (body.dataset.state === 'live' ? startMessages() : setTimeout(retry, STREAM_RETRY_MS));
      setTimeout(retry, STREAM_RETRY_MS);
    });
  }

  function receiveMessages(messages) {
    if (lastMessageId === null) lastMessageId = 0;
    // A restarted server answers with Ids the page already had, and so does the ask for the
    // latest when the stream is begun afresh: begin the list afresh.
    if (messages.some((message) => message.Id <= lastMessageId)) {
      messageList.replaceChildren();
      lastMessageId = 0;
    }
    const now = Date.now();
    for (const message of messages) {
      lastMessageId = Math.max(lastMessageId, message.Id);
      messageList.prepend(messageItem(message, now));
    }
    while (messageList.children.length > MESSAGES_SHOWN) messageList.lastElementChild.remove();
    document.getElementById('no-messages').hidden = messageList.children.length > 0;
  }

  function messageItem(message, now) {
    const item = document.createElement('li');
    item.dataset.id = message.Id;
    const time = document.createElement('time');
    const sent = new Date(now - message.Age * 1000);
    time.dateTime = sent.toISOString();
    time.textContent = sent.toLocaleTimeString([], { hour12: false });
    const from = document.createElement('span');
    from.className = 'from';
    from.textContent = message.From;
    item.append(time, from);
    if (message.To !== undefined) {
      const to = document.createElement('span');
      to.className = 'to';
      to.textContent = ' \u2192 ' + message.To;
      item.append(to);
    }
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = ': ' + message.Text;
    item.append(text);
    return item;
  }

  new ResizeObserver(resize).observe(canvas);
  resize();

  // What the page shows, for tools and tests: state, plane, highlighted player and
  // each dot's place on the canvas.
  window.quorvaneMap = {
    // Centres the view on a point of the plane at a scale, as a drag and a wheel would.
    look: (cx, cy, scale) => {
      view = { cx: cx, cy: cy, scale: scale };
      fitted = true;
      requestDraw();
    },
    snapshot: () => ({
      state: body.dataset.state,
      plane: plane,
      highlighted: highlighted,
      mode: areas ? 'areas' : large ? 'view' : 'whole',
      known: known,
      listed: players.length,
      areas: areas ? areas.counts.filter((c) => c > 0).length : 0,
      pollBytes: pollBytes,
      mostPollBytes: mostPollBytes,
      view: Object.assign({}, view),
      width: width,
      height: height,
      dots: Object.fromEntries(dots),
      messageStream: stream ? ['connecting', 'open', 'closed'][stream.readyState] : null,
    }),
  };

  poll();
  startMessages();
})();

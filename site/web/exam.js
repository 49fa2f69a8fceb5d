// The examinee's page: login, the examinee's papers, and the paper itself. Answers are the
// examinee's work: every change is kept in this browser's storage at once and stays there until
// the server has acknowledged it, so a reload, a crash or a lost connection loses nothing. The
// clock is the server's. Everything from the server goes into the page as text, never as markup.
'use strict';

const TEXTS = {
  en: {
    title: 'Exam', noscript: 'This page needs JavaScript.', loading: 'Loading…',
    login: 'Log in to the exam', loginName: 'Login', accessCode: 'Access code', loginButton: 'Log in',
    wrong: 'Wrong login or access code.', wait: 'Too many wrong tries. Try again in %1 s.',
    needBoth: 'Enter your login and your access code.',
    noServer: 'The exam server cannot be reached. Trying again…',
    failed: 'The server could not do this: %1',
    name: 'Name', class: 'Class', noPhoto: 'No photo', papers: 'Your exams',
    noPapers: 'No exam is open for you now.', logout: 'Log out',
    start: 'Start', continue: 'Continue', handedIn: 'Handed in', closed: 'Closed',
    opensAt: 'Opens at %1', closesAt: 'closes at %1', minutes: '%1 minutes', noLimit: 'no time limit',
    questionCount: '%1 questions',
    answered: 'Answered', notAnswered: 'Not answered', flagged: 'Flagged',
    previous: 'Previous', next: 'Next', handIn: 'Hand in',
    questionOf: 'Question %1 of %2', points1: '%1 point', points: '%1 points',
    'kind-single': 'Single choice', 'kind-multiple': 'Multiple choice: choose every right answer',
    'kind-truefalse': 'True or false', 'kind-fill': 'Fill in the blanks', 'kind-short': 'Short answer',
    'kind-spoken': 'Spoken answer', flag: 'Flag', unflag: 'Remove flag', clear: 'Clear answer',
    true: 'True', false: 'False', blank: 'Blank %1',
    chars: '%1 characters', tooLong: 'Too long: the answer may have at most %1 bytes (%2 now). Shorten it; it is not saved until then.',
    play: 'Play', playLeft: 'Play (%1 left)',
    pause: 'Pause', resume: 'Resume', noPlays: 'No plays left', playError: 'The play could not start: %1',
    playStopped: 'The media stopped: no connection to the server. Press Resume when it is back.',
    record: 'Start recording', stop: 'Stop recording', recordAgain: 'Record again',
    recording: 'Recording… %1', yourRecording: 'Your recording:', noRecording: 'Nothing recorded yet.',
    noMic: 'No microphone can be used (%1). Ask the invigilator.',
    noRecorder: 'This browser cannot record answers. Ask the invigilator.',
    insecure: "This browser lets pages use the microphone only over a secure connection. Ask the invigilator: the room's browsers must trust this server's address.",
    tooBig: 'The recording is too large (over %1 MB). Record a shorter answer.',
    recordLimit: 'Recordings stop by themselves after %1 minutes.',
    allSaved: 'All answers saved %1', saving: 'Saving…',
    notSaved: 'Not saved: no connection to the server since %1 — keep working, your answers are kept on this computer',
    notSavedPage: 'Not saved: no connection to the server since %1 — keep working and keep this page open, your answers are kept in it',
    notSavedServer: 'Not saved: the server refused an answer (%1). Your answers are kept on this computer; tell the invigilator.',
    rejected: 'An answer was not accepted: %1',
    sessionEnded: 'Your session has ended: log in again to continue. Answers not yet saved are kept on this computer.',
    loginAgain: 'Log in again',
    otherTab: 'This exam was opened in another tab of this browser. This tab no longer saves; continue there.',
    timeLeft: 'Time left %1', timeUp: 'Time is up', noDeadline: 'No time limit',
    timeUpSaving: 'Time is up. The answers given before are being saved…',
    handInTitle: 'Hand in the paper?', handInSummary: 'You have answered %1 of %2 questions.',
    unanswered: 'Not answered: %1.', allAnswered: 'Every question is answered.', flaggedList: 'Flagged: %1.',
    handInFinal: 'After handing in you can no longer change any answer.',
    keepWorking: 'Keep working', handInConfirm: 'Hand in now', handingIn: 'Saving the last answers and handing in…',
    handInOffline: 'No connection to the server: the paper is not handed in yet. Your answers are kept; try again in a moment.',
    handedInTitle: 'Handed in', handedInText: 'Your paper was handed in at %1. You may close this page.',
    expiredTitle: 'Time is up', expiredText: 'The exam closed at %1. The answers saved until then count.',
    endedTitle: 'The exam was ended', endedText: 'The exam was ended at %1. The answers saved until then count.',
    closedText: 'This exam is closed.', unsavedLeft: '%1 answers given on this computer could not be saved.',
    backHome: 'Back to your exams',
  },
  zh: {
    title: '考试', noscript: '本页面需要启用 JavaScript。', loading: '正在加载…',
    login: '登录考试', loginName: '登录名', accessCode: '考试码', loginButton: '登录',
    wrong: '登录名或考试码错误。', wait: '错误次数过多，请 %1 秒后再试。',
    needBoth: '请输入登录名和考试码。',
    noServer: '无法连接考试服务器，正在重试…',
    failed: '服务器无法完成此操作：%1',
    name: '姓名', class: '班级', noPhoto: '无照片', papers: '您的考试',
    noPapers: '目前没有向您开放的考试。', logout: '退出登录',
    start: '开始', continue: '继续作答', handedIn: '已交卷', closed: '已结束',
    opensAt: '%1 开考', closesAt: '%1 结束', minutes: '%1 分钟', noLimit: '不限时',
    questionCount: '共 %1 题',
    answered: '已答', notAnswered: '未答', flagged: '已标记',
    previous: '上一题', next: '下一题', handIn: '交卷',
    questionOf: '第 %1 题，共 %2 题', points1: '%1 分', points: '%1 分',
    'kind-single': '单选题', 'kind-multiple': '多选题：选出所有正确答案', 'kind-truefalse': '判断题',
    'kind-fill': '填空题', 'kind-short': '简答题', 'kind-spoken': '口语题', flag: '标记',
    unflag: '取消标记', clear: '清除答案', true: '对', false: '错', blank: '第 %1 空',
    chars: '%1 个字符', tooLong: '答案过长：最多 %1 字节（现为 %2）。请删减，删减前不会保存。',
    play: '播放', playLeft: '播放（还剩 %1 次）',
    pause: '暂停', resume: '继续播放', noPlays: '播放次数已用完', playError: '无法开始播放：%1',
    playStopped: '播放中断：无法连接服务器。连接恢复后请按“继续播放”。',
    record: '开始录音', stop: '停止录音', recordAgain: '重新录音',
    recording: '正在录音… %1', yourRecording: '您的录音：', noRecording: '尚未录音。',
    noMic: '无法使用麦克风（%1）。请联系监考老师。',
    noRecorder: '此浏览器无法录音。请联系监考老师。',
    insecure: '此浏览器只允许安全连接的页面使用麦克风。请联系监考老师：考场的浏览器需要信任本服务器的地址。',
    tooBig: '录音过大（超过 %1 MB）。请录制较短的回答。',
    recordLimit: '录音 %1 分钟后自动停止。',
    allSaved: '所有答案已保存 %1', saving: '正在保存…',
    notSaved: '未保存：自 %1 起无法连接服务器 — 请继续作答，您的答案已保存在本机',
    notSavedPage: '未保存：自 %1 起无法连接服务器 — 请继续作答并保持本页面打开，您的答案保存在页面中',
    notSavedServer: '未保存：服务器拒绝了一个答案（%1）。您的答案已保存在本机；请告知监考老师。',
    rejected: '一个答案未被接受：%1',
    sessionEnded: '您的会话已结束：请重新登录后继续。尚未保存的答案保存在本机。',
    loginAgain: '重新登录',
    otherTab: '本场考试已在此浏览器的另一个标签页中打开。此标签页不再保存答案，请在那里继续。',
    timeLeft: '剩余时间 %1', timeUp: '时间到', noDeadline: '不限时',
    timeUpSaving: '时间到。正在保存之前作答的答案…',
    handInTitle: '确定交卷吗？', handInSummary: '您已作答 %1 题，共 %2 题。',
    unanswered: '未答：%1。', allAnswered: '所有题目均已作答。', flaggedList: '已标记：%1。',
    handInFinal: '交卷后将不能再修改任何答案。',
    keepWorking: '继续作答', handInConfirm: '立即交卷', handingIn: '正在保存最后的答案并交卷…',
    handInOffline: '无法连接服务器：尚未交卷。您的答案已保存在本机，请稍后再试。',
    handedInTitle: '已交卷', handedInText: '您已于 %1 交卷。现在可以关闭本页面。',
    expiredTitle: '时间到', expiredText: '考试已于 %1 结束。截至当时已保存的答案有效。',
    endedTitle: '考试已结束', endedText: '考试已于 %1 被结束。截至当时已保存的答案有效。',
    closedText: '本场考试已结束。', unsavedLeft: '本机上有 %1 个答案未能保存。',
    backHome: '返回考试列表',
  },
};

const LIMITS = { shortBytes: 20000, recordBytes: 8 << 20, recordMinutes: 10, requestMs: 15000,
  uploadMs: 120000, debounceMs: 1000, syncMs: 10000, graceMs: 20000 };
const NO_DEADLINE = 253402300799000;

// ---- small helpers

const $ = id => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c) e.append(c);
  return e;
}

const two = n => String(n).padStart(2, '0');
function clockText(ms) {
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}
function dateText(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes());
}
function durationText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
}
const bytesOf = s => new TextEncoder().encode(s).length;

// ---- languages

const state = { lang: 'en' };

function pickLanguage() {
  const saved = store.get('th-exam-lang', null);
  if (saved === 'zh' || saved === 'en') return saved;
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of langs) {
    const p = String(l).toLowerCase();
    if (p.startsWith('zh')) return 'zh';
    if (p.startsWith('en')) return 'en';
  }
  return 'en';
}

function t(key, ...args) {
  let s = (TEXTS[state.lang] && TEXTS[state.lang][key]) || TEXTS.en[key] || key;
  args.forEach((a, i) => { s = s.split('%' + (i + 1)).join(String(a)); });
  return s;
}

// Sets an element's text from a key, so that a change of language can set it again.
function tx(e, key, ...args) {
  e.dataset.t = key;
  if (args.length) e.dataset.args = JSON.stringify(args); else delete e.dataset.args;
  e.textContent = t(key, ...args);
  return e;
}

function applyTexts() {
  document.querySelectorAll('[data-t]').forEach(e => {
    const args = e.dataset.args ? JSON.parse(e.dataset.args) : [];
    e.textContent = t(e.dataset.t, ...args);
  });
  document.querySelectorAll('[data-tl]').forEach(e => { e.setAttribute('aria-label', t(e.dataset.tl)); });
}

// A sentence the server sent, in the page's language.
function sentence(body, fallbackKey) {
  if (body && state.lang === 'zh' && body.message_zh) return body.message_zh;
  if (body && body.message) return body.message;
  return t(fallbackKey || 'failed', body && body.error ? body.error : '?');
}

function setLanguage(lang) {
  state.lang = lang;
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  $('lang').textContent = lang === 'zh' ? 'English' : '中文';
  applyTexts();
  if (paper.open) { renderStatus(); renderClock(); }
  if (state.view === 'home') renderPapers();
  refreshSentences();
}

// ---- browser storage (may be switched off or full: then the page keeps things in memory)

const store = {
  ok: (() => {
    try { localStorage.setItem('th-exam-probe', '1'); localStorage.removeItem('th-exam-probe'); return true; } catch (e) { return false; }
  })(),
  memory: new Map(),
  get(key, fallback) {
    try {
      const v = this.ok ? localStorage.getItem(key) : this.memory.get(key);
      return v === null || v === undefined ? fallback : JSON.parse(v);
    } catch (e) { return fallback; }
  },
  set(key, value) {
    const text = JSON.stringify(value);
    this.memory.set(key, text);
    if (!this.ok) return false;
    try { localStorage.setItem(key, text); return true; } catch (e) { return false; }
  },
  del(key) {
    this.memory.delete(key);
    try { if (this.ok) localStorage.removeItem(key); } catch (e) { /* nothing to do */ }
  },
};

// Recordings are too large for localStorage: they wait in IndexedDB until the server has them.
const blobs = {
  memory: new Map(),
  db: null,
  open() {
    if (this.db) return this.db;
    this.db = new Promise(resolve => {
      try {
        const rq = indexedDB.open('th-exam', 1);
        rq.onupgradeneeded = () => rq.result.createObjectStore('recordings');
        rq.onsuccess = () => resolve(rq.result);
        rq.onerror = () => resolve(null);
      } catch (e) { resolve(null); }
    });
    return this.db;
  },
  async run(mode, fn) {
    const db = await this.open();
    if (!db) return undefined;
    return new Promise(resolve => {
      try {
        const tr = db.transaction('recordings', mode);
        const rq = fn(tr.objectStore('recordings'));
        tr.oncomplete = () => resolve(rq.result);
        tr.onerror = tr.onabort = () => resolve(undefined);
      } catch (e) { resolve(undefined); }
    });
  },
  async put(key, value) { this.memory.set(key, value); await this.run('readwrite', s => s.put(value, key)); },
  async get(key) { return this.memory.get(key) || await this.run('readonly', s => s.get(key)); },
  async del(key) { this.memory.delete(key); await this.run('readwrite', s => s.delete(key)); },
};

// ---- the server's clock: a reading of its time and the monotonic clock at that moment, so that
// changing the computer's clock changes nothing.

const serverClock = { at: null, base: null };

function noteServerTime(serverTime, sentAt, receivedAt) {
  const rtt = receivedAt - sentAt;
  if (rtt > 3000 && serverClock.base !== null) return; // too slow to be a good reading
  serverClock.base = serverTime + rtt / 2;
  serverClock.at = receivedAt;
}

function serverNow() {
  if (serverClock.base === null) return Date.now();
  return serverClock.base + (performance.now() - serverClock.at);
}

// ---- calls

class CallError extends Error {
  constructor(kind, status, body) {
    super(kind + ' ' + status);
    this.kind = kind; // 'net': no answer, or the server could not answer (try again); 'http': refused
    this.status = status;
    this.body = body || {};
  }
}

let csrf = '';

async function call(method, path, fields, opts = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), opts.timeout || LIMITS.requestMs);
  const init = { method, credentials: 'same-origin', cache: 'no-store', signal: ctrl.signal };
  if (method === 'POST') {
    if (opts.form) {
      opts.form.set('csrf', csrf);
      init.body = opts.form;
    } else {
      const p = new URLSearchParams();
      if (!opts.noCsrf) p.set('csrf', csrf);
      for (const [k, v] of Object.entries(fields || {})) p.set(k, String(v));
      init.body = p;
    }
  }
  const sentAt = performance.now();
  let res, body = null;
  try {
    res = await fetch(path, init);
    const text = await res.text();
    try { body = JSON.parse(text); } catch (e) { body = null; }
  } catch (e) {
    throw new CallError('net', 0, null);
  } finally {
    clearTimeout(timer);
  }
  if (body && typeof body.serverTime === 'number') noteServerTime(body.serverTime, sentAt, performance.now());
  if (res.ok && body && body.ok) return body;
  // The session's form token changed (a login in another tab of this browser): take the new
  // one and ask once more.
  if (res.status === 403 && body && body.error === 'csrf' && !opts.again && method === 'POST') {
    const mine = await call('GET', '/exam/api/me', null, { noSession: opts.noSession });
    csrf = mine.csrf || csrf;
    return call(method, path, fields, { ...opts, again: true });
  }
  // A server that cannot answer now, or one that is too busy, is tried again like a lost one.
  const again = res.status >= 500 || res.status === 429 && !(body && body.error === 'wait') || res.status === 408;
  const err = new CallError(again ? 'net' : 'http', res.status, body);
  if (res.status === 401 && body && (body.error === 'replaced' || body.error === 'login') && !opts.noSession)
    sessionLost(body);
  throw err;
}

// ---- views

function show(view) {
  for (const v of ['loading', 'login', 'home', 'paper', 'closed', 'result'])
    $('view-' + v).hidden = v !== view;
  state.view = view;
  document.body.dataset.view = view;
}

function notice(text, bad, action) {
  const n = $('notice');
  n.replaceChildren();
  n.hidden = !text;
  n.classList.toggle('bad', !!bad);
  if (!text) return;
  n.append(text);
  if (action) n.append(' ', action);
}

let reloadNotice = null; // re-renders the notice on a change of language
function refreshSentences() { if (reloadNotice) reloadNotice(); }

function setNotice(fn) {
  reloadNotice = fn;
  if (fn) fn(); else notice('');
}

function showWho(examinee) {
  $('who').hidden = !examinee;
  if (!examinee) return;
  $('who-name').textContent = examinee.name || examinee.login;
  $('who-class').textContent = examinee.className || '';
  setPhoto($('who-photo'), null, examinee);
}

function setPhoto(img, missing, examinee) {
  img.hidden = !examinee.photo;
  if (missing) missing.hidden = !!examinee.photo;
  if (!examinee.photo) { img.removeAttribute('src'); return; }
  img.onerror = () => { img.hidden = true; if (missing) missing.hidden = false; };
  img.src = '/exam/api/photo?login=' + encodeURIComponent(examinee.login || '');
}

// ---- login and the examinee's papers

const me = { examinee: null, papers: [], refresh: null };

async function boot() {
  show('loading');
  for (let delay = 1000; ; delay = Math.min(delay * 2, 10000)) {
    try {
      const body = await call('GET', '/exam/api/me', null, { noSession: true });
      setNotice(null);
      takeMe(body);
      const wanted = attemptOfAddress();
      const p = wanted && me.papers.find(x => x.attempt && x.attempt.id === wanted);
      if (p) return openAttempt(wanted);
      return showHome();
    } catch (e) {
      if (e.kind === 'http' && e.status === 401) {
        if (e.body.error === 'replaced') setNotice(() => notice(sentence(e.body), true));
        return showLogin();
      }
      if (e.kind === 'http') return showLogin();
      setNotice(() => notice(t('noServer'), true));
      await new Promise(r => setTimeout(r, delay));
    }
  }
}

function attemptOfAddress() {
  const m = /^#a=(\d+)$/.exec(location.hash);
  return m ? Number(m[1]) : null;
}

function takeMe(body) {
  csrf = body.csrf || csrf;
  me.examinee = body.examinee;
  me.papers = body.papers || [];
  showWho(me.examinee);
}

function showLogin(messageKey, ...args) {
  // A paper left for the login stops here; what it did not save stays in storage.
  if (paper.open) leavePaper();
  showWho(null);
  show('login');
  const m = $('login-message');
  if (messageKey) tx(m, messageKey, ...args); else { delete m.dataset.t; m.textContent = ''; }
  $('login-name').focus();
}

let waitTimer = null;
async function login(ev) {
  ev.preventDefault();
  const name = $('login-name').value.trim(), code = $('login-code').value.trim();
  const m = $('login-message');
  if (!name || !code) return tx(m, 'needBoth');
  $('login-submit').disabled = true;
  try {
    const body = await call('POST', '/exam/api/login', { login: name, code }, { noCsrf: true, noSession: true });
    csrf = body.csrf;
    $('login-code').value = '';
    setNotice(null);
    tx(m, 'loading');
    const mine = await call('GET', '/exam/api/me', null, { noSession: true });
    takeMe(mine);
    const wanted = attemptOfAddress();
    if (wanted && me.papers.some(x => x.attempt && x.attempt.id === wanted)) return openAttempt(wanted);
    return showHome();
  } catch (e) {
    if (e.kind === 'net') return tx(m, 'noServer');
    if (e.body.error === 'wait' && e.body.seconds > 0) return countDown(Number(e.body.seconds));
    if (e.body.error === 'wrong') return tx(m, 'wrong');
    m.textContent = sentence(e.body);
    delete m.dataset.t;
  } finally {
    if (!waitTimer) $('login-submit').disabled = false;
  }
}

// Too many tries: the button waits as long as the server asks.
function countDown(seconds) {
  const m = $('login-message');
  const end = performance.now() + seconds * 1000;
  clearInterval(waitTimer);
  const tick = () => {
    const left = Math.ceil((end - performance.now()) / 1000);
    if (left <= 0) {
      clearInterval(waitTimer);
      waitTimer = null;
      $('login-submit').disabled = false;
      delete m.dataset.t;
      m.textContent = '';
      return;
    }
    $('login-submit').disabled = true;
    tx(m, 'wait', left);
  };
  waitTimer = setInterval(tick, 250);
  tick();
}

function showHome() {
  history.replaceState(null, '', location.pathname);
  paper.open = false;
  show('home');
  const ex = me.examinee || {};
  $('home-name').textContent = ex.name || '';
  $('home-class').textContent = ex.className || '';
  $('home-login').textContent = ex.login || '';
  setPhoto($('home-photo'), $('home-nophoto'), ex);
  renderPapers();
  // Papers that open later appear by themselves: ask again now and then.
  clearTimeout(me.refresh);
  me.refresh = setTimeout(refreshHome, 30000);
}

async function refreshHome() {
  if (state.view !== 'home') return;
  try {
    takeMe(await call('GET', '/exam/api/me'));
    renderPapers();
  } catch (e) { /* the next round tries again */ }
  clearTimeout(me.refresh);
  me.refresh = setTimeout(refreshHome, 30000);
}

function renderPapers() {
  const list = $('paper-list');
  list.replaceChildren();
  $('no-papers').hidden = me.papers.length > 0;
  for (const p of me.papers) {
    const facts = [];
    const info = el('span', { class: 'muted' });
    facts.push(p.timeLimitS > 0 ? ['minutes', Math.round(p.timeLimitS / 60)] : ['noLimit']);
    if (p.questionCount) facts.push(['questionCount', p.questionCount]);
    if (p.closesAt) facts.push(['closesAt', dateText(p.closesAt)]);
    info.textContent = facts.map(f => t(...f)).join(' · ');
    const li = el('li', { 'data-paper': p.id }, el('span', { class: 'paper-name', text: p.title }), info);
    let action;
    switch (p.status) {
    case 'open':
      action = tx(el('button', { type: 'button', class: 'start' }), 'start');
      action.addEventListener('click', () => startPaper(p, action));
      break;
    case 'in_progress':
      action = tx(el('button', { type: 'button', class: 'start' }), 'continue');
      action.addEventListener('click', () => startPaper(p, action));
      break;
    case 'waiting':
      action = tx(el('span', { class: 'muted' }), 'opensAt', p.opensAt ? dateText(p.opensAt) : '?');
      break;
    case 'handed_in':
      action = tx(el('span', {}), 'handedIn');
      break;
    default:
      action = tx(el('span', { class: 'muted' }), 'closed');
    }
    if (p.resultsReleased && p.attempt && p.status !== 'in_progress') action = resultButton(p.attempt.id);
    li.append(action);
    list.append(li);
  }
}

async function startPaper(p, button) {
  button.disabled = true;
  const m = $('home-message');
  m.textContent = '';
  try {
    const body = await call('POST', '/exam/api/start', { paper: p.id });
    await openAttempt(body.attempt.id);
  } catch (e) {
    if (e.kind === 'net') tx(m, 'noServer');
    else if (e.status !== 401) { delete m.dataset.t; m.textContent = sentence(e.body); }
    button.disabled = false;
    refreshHome();
  }
}

async function logout() {
  try { await call('POST', '/exam/api/logout', {}); } catch (e) { /* gone either way */ }
  csrf = '';
  me.examinee = null;
  showLogin();
}

// The session ended under an open page: saving stops; what is not saved stays in storage.
function sessionLost(body) {
  if (body.error === 'replaced') {
    saver.stop('replaced', body);
    setNotice(() => notice(sentence(body), true));
    if (state.view !== 'paper') showLogin();
    return;
  }
  if (state.view === 'paper') {
    saver.stop('login', body);
    const again = tx(el('button', { type: 'button', class: 'plain' }), 'loginAgain');
    again.addEventListener('click', () => { setNotice(null); showLogin(); });
    setNotice(() => notice(t('sessionEnded'), true, again));
  } else if (state.view !== 'login') {
    showLogin();
  }
}

// ---- the paper

const paper = {
  open: false, attempt: null, questions: [], byId: new Map(), index: 0, values: {}, saved: {},
  flags: new Set(), views: new Map(), readOnly: false, tick: null, sync: null, timeUp: false,
};

const keyOf = (attempt, what) => 'th-exam:' + attempt + ':' + what;

// Two tabs of one browser must not write one attempt (their counters would collide): the tab
// that opens the attempt last takes it over, as a new login does between computers.
const tabs = { id: Math.random().toString(36).slice(2) + Date.now().toString(36), channel: null };

function announceTab(attemptId) {
  if (typeof BroadcastChannel === 'undefined') return;
  if (!tabs.channel) {
    tabs.channel = new BroadcastChannel('th-exam');
    tabs.channel.onmessage = e => {
      const m = e.data || {};
      if (m.type !== 'open' || m.tab === tabs.id || !paper.open || saver.stopped) return;
      if (String(m.attempt) !== String(paper.attempt.id)) return;
      saver.stop('tab', null);
      setNotice(() => notice(t('otherTab'), true));
    };
  }
  tabs.channel.postMessage({ type: 'open', attempt: attemptId, tab: tabs.id });
}

async function openAttempt(id) {
  show('loading');
  let body;
  try {
    body = await call('GET', '/exam/api/attempt?attempt=' + encodeURIComponent(id));
  } catch (e) {
    if (e.kind === 'net') { setNotice(() => notice(t('noServer'), true)); setTimeout(() => openAttempt(id), 3000); return; }
    if (e.status === 401) return;
    setNotice(() => notice(sentence(e.body), true));
    return showHome();
  }
  setNotice(null);
  history.replaceState(null, '', location.pathname + '#a=' + id);
  const a = body.attempt;
  if (a.state !== 'open') {
    forget(a.id);
    return showClosed(a.state, a.closedAt || a.deadline, 0);
  }
  paper.attempt = a;
  paper.questions = body.questions || [];
  paper.byId = new Map(paper.questions.map(q => [String(q.id), q]));
  paper.readOnly = false;
  paper.timeUp = false;
  paper.flags = new Set(store.get(keyOf(a.id, 'flags'), []).map(String));
  announceTab(a.id);
  paper.values = saver.open(a.id, body.answers || {}, paper.byId);
  paper.saved = {};
  for (const [qid, ans] of Object.entries(body.answers || {})) paper.saved[qid] = ans.value;
  renderPaper();
  paper.open = true;
  show('paper');
  const at = Number(store.get(keyOf(a.id, 'at'), 0));
  goTo(at >= 0 && at < paper.questions.length ? at : 0);
  renderStatus();
  clearInterval(paper.tick);
  paper.tick = setInterval(renderClock, 250);
  renderClock();
  clearInterval(paper.sync);
  paper.sync = setInterval(syncTime, LIMITS.syncMs);
  saver.pump();
}

// Reads the server's time now and then; a reading that works is also the sign that the server
// is back, so what waits is sent at once.
async function syncTime() {
  try {
    const body = await call('GET', '/exam/api/time?attempt=' + encodeURIComponent(paper.attempt.id));
    noteAttempt(body.attempt);
    if (saver.failingSince) saver.retryNow();
  } catch (e) { /* the saves report the connection */ }
}

// What the server says of the open attempt: more time given (the clock follows at once), or
// ended by the invigilator.
function noteAttempt(a) {
  if (!a || !paper.open || !paper.attempt || String(a.id) !== String(paper.attempt.id)) return;
  if (a.state === 'open') paper.attempt.deadline = a.deadline;
  else if (!paper.timeUp) timeIsUp(null);
}

function forget(attemptId) {
  for (const what of ['pending', 'seq', 'flags', 'at']) store.del(keyOf(attemptId, what));
}

function renderPaper() {
  $('paper-title').textContent = paper.attempt.title || '';
  const nav = $('nav-buttons'), main = $('questions');
  nav.replaceChildren();
  main.replaceChildren();
  for (const v of paper.views.values()) v.dispose && v.dispose();
  paper.views.clear();
  paper.questions.forEach((q, i) => {
    const b = el('button', { type: 'button', 'data-q': q.id, text: String(i + 1) });
    b.addEventListener('click', () => goTo(i));
    nav.append(b);
    const v = buildQuestion(q, i);
    paper.views.set(String(q.id), v);
    main.append(v.box);
  });
  document.body.classList.toggle('readonly', false);
  $('handin').disabled = false;
  paper.questions.forEach(q => markNav(q.id));
}

function goTo(i) {
  if (i < 0 || i >= paper.questions.length) return;
  saver.flush(); // a text left behind is saved now, not a second later
  for (const v of paper.views.values()) { v.box.hidden = true; v.leave && v.leave(); }
  paper.index = i;
  const q = paper.questions[i];
  paper.views.get(String(q.id)).box.hidden = false;
  document.querySelectorAll('#nav-buttons button').forEach((b, n) => b.classList.toggle('current', n === i));
  $('prev').disabled = i === 0;
  $('next').disabled = i === paper.questions.length - 1;
  store.set(keyOf(paper.attempt.id, 'at'), i);
}

function isAnswered(q, value) {
  if (value === undefined || value === null || value === '') return false;
  if (q.kind === 'fill') {
    try { return JSON.parse(value).some(s => String(s).trim() !== ''); } catch (e) { return false; }
  }
  if (q.kind === 'short') return String(value).trim() !== '';
  return true;
}

function markNav(qid) {
  const q = paper.byId.get(String(qid));
  const b = document.querySelector('#nav-buttons button[data-q="' + qid + '"]');
  if (!q || !b) return;
  b.classList.toggle('answered', isAnswered(q, paper.values[qid]));
  b.classList.toggle('flagged', paper.flags.has(String(qid)));
}

function pointsText(p) {
  const n = Math.round(Number(p) * 1000) / 1000;
  return [n === 1 ? 'points1' : 'points', n];
}

function buildQuestion(q, i) {
  const qid = String(q.id);
  const box = el('section', { class: 'question', id: 'q-' + qid, 'data-kind': q.kind, hidden: true });
  const flag = el('button', { type: 'button', class: 'plain flag', 'aria-pressed': String(paper.flags.has(qid)) });
  tx(flag, paper.flags.has(qid) ? 'unflag' : 'flag');
  flag.addEventListener('click', () => {
    if (paper.flags.has(qid)) paper.flags.delete(qid); else paper.flags.add(qid);
    store.set(keyOf(paper.attempt.id, 'flags'), [...paper.flags]);
    flag.setAttribute('aria-pressed', String(paper.flags.has(qid)));
    tx(flag, paper.flags.has(qid) ? 'unflag' : 'flag');
    markNav(qid);
  });
  const head = el('div', { class: 'head' },
    tx(el('h3'), 'questionOf', i + 1, paper.questions.length),
    tx(el('span', { class: 'muted' }), ...pointsText(q.points)),
    tx(el('span', { class: 'muted kind' }), 'kind-' + q.kind), flag);
  box.append(head, el('div', { class: 'qtitle', text: q.title || '' }));
  const players = (q.media || []).map(m => buildPlayer(q, m));
  players.forEach(p => box.append(p.box));
  const change = (value, typing) => onAnswer(qid, value, typing);
  const value = paper.values[qid] || '';
  const kinds = { single: buildChoice, truefalse: buildChoice, multiple: buildChoice, fill: buildFill,
    short: buildShort, spoken: buildSpoken };
  const answer = (kinds[q.kind] || buildShort)(q, value, change);
  box.append(answer.box);
  return {
    box,
    set: answer.set,
    disable() { answer.disable(); players.forEach(p => p.stop()); },
    leave() { players.forEach(p => p.pause()); answer.leave && answer.leave(); },
    dispose() { players.forEach(p => p.stop()); answer.leave && answer.leave(); },
  };
}

// A session that ended keeps the page working: the answers wait here until the next login.
function onAnswer(qid, value, typing) {
  if (paper.readOnly) return;
  paper.values[qid] = value;
  markNav(qid);
  saver.change(qid, value, typing);
}

// Single, multiple and true/false: the options in the shown order, lettered by position; the
// value names the original letters.
function buildChoice(q, value, change) {
  const qid = String(q.id);
  const multiple = q.kind === 'multiple';
  const options = q.kind === 'truefalse'
    ? [{ letter: 'T', key: 'true' }, { letter: 'F', key: 'false' }]
    : (q.options || []);
  const box = el('div', { class: 'choices', role: multiple ? 'group' : 'radiogroup' });
  const inputs = [];
  options.forEach((o, n) => {
    const input = el('input', { type: multiple ? 'checkbox' : 'radio', name: 'q' + qid, value: o.letter });
    inputs.push(input);
    const text = o.key ? tx(el('span', { class: 'text' }), o.key) : el('span', { class: 'text', text: o.text });
    const label = el('label', {}, input);
    if (!o.key) label.append(el('span', { class: 'letter', text: String.fromCharCode(65 + n) + '.' }));
    label.append(text);
    box.append(label);
    input.addEventListener('change', () => change(read(), false));
  });
  const read = () => inputs.filter(x => x.checked).map(x => x.value).sort().join('');
  const set = v => { inputs.forEach(x => { x.checked = v !== '' && (multiple ? v.includes(x.value) : v === x.value); }); };
  const clear = tx(el('button', { type: 'button', class: 'plain clear' }), 'clear');
  clear.addEventListener('click', () => { set(''); change('', false); });
  box.append(clear);
  set(value || '');
  return { box, set, disable() { inputs.forEach(x => { x.disabled = true; }); clear.disabled = true; } };
}

function buildFill(q, value, change) {
  const count = Math.max(1, Number(q.blanks) || 1);
  let values = [];
  try { values = JSON.parse(value || '[]'); } catch (e) { values = []; }
  const box = el('div', { class: 'blanks' });
  const inputs = [];
  for (let n = 0; n < count; ++n) {
    const input = el('input', { type: 'text', maxlength: '500', autocomplete: 'off', spellcheck: 'false', 'data-blank': n });
    input.value = values[n] || '';
    inputs.push(input);
    box.append(el('label', { class: 'blank' }, tx(el('span'), 'blank', n + 1), input));
    input.addEventListener('input', () => change(read(), true));
    input.addEventListener('change', () => change(read(), false));
  }
  const read = () => {
    const v = inputs.map(x => x.value);
    return v.every(s => s.trim() === '') ? '' : JSON.stringify(v);
  };
  const set = v => {
    let list = [];
    try { list = JSON.parse(v || '[]'); } catch (e) { list = []; }
    inputs.forEach((x, n) => { x.value = list[n] || ''; });
  };
  return { box, set, disable() { inputs.forEach(x => { x.disabled = true; }); } };
}

function buildShort(q, value, change) {
  const area = el('textarea', { rows: '10', spellcheck: 'false' });
  area.value = value || '';
  const count = el('p', { class: 'count' });
  const box = el('div', { class: 'short' }, area, count);
  const update = () => {
    const bytes = bytesOf(area.value);
    const over = bytes > LIMITS.shortBytes;
    count.classList.toggle('over', over);
    if (over) tx(count, 'tooLong', LIMITS.shortBytes, bytes); else tx(count, 'chars', area.value.length);
    return !over;
  };
  update();
  area.addEventListener('input', () => { if (update()) change(area.value, true); });
  area.addEventListener('change', () => { if (update()) change(area.value, false); });
  return { box, set(v) { area.value = v || ''; update(); }, disable() { area.readOnly = true; } };
}

// ---- media of a question: each play is handed out by the server; nothing here replays or
// downloads without it.

let playing = null;

function buildPlayer(q, m) {
  const video = String(m.mime || '').startsWith('video/');
  const media = el(video ? 'video' : 'audio', { preload: 'none', playsinline: true,
    controlslist: 'nodownload noplaybackrate noremoteplayback', disablepictureinpicture: true,
    disableremoteplayback: true });
  media.addEventListener('contextmenu', e => e.preventDefault());
  const button = el('button', { type: 'button', class: 'play' });
  const bar = el('progress', { max: '1', value: '0' });
  const time = el('span', { class: 'time' });
  const message = el('p', { class: 'message error' });
  const box = el('div', { class: 'media', 'data-position': m.position }, media,
    el('div', { class: 'controls' }, button, bar, time), message);
  if (!video) media.hidden = true;
  let stage = 'idle'; // idle, asking, ready (counted, not started), playing, paused, broken
  let url = '', lastTime = 0;
  const render = () => {
    const none = m.playsLeft === 0;
    if (stage === 'playing') tx(button, 'pause');
    else if (stage === 'paused' || stage === 'ready' || stage === 'broken') tx(button, 'resume');
    else if (none) tx(button, 'noPlays');
    else if (m.playsLeft > 0) tx(button, 'playLeft', m.playsLeft);
    else tx(button, 'play');
    button.disabled = stage === 'asking' || (stage === 'idle' && none) || paper.readOnly;
    box.dataset.stage = stage;
  };
  const start = async () => {
    if (playing && playing !== api) playing.pause();
    playing = api;
    try {
      await media.play();
    } catch (e) {
      if (e.name === 'AbortError') return;
      stage = 'ready';
      message.textContent = t('playError', e.name || e.message);
      render();
    }
  };
  const ask = async () => {
    stage = 'asking';
    message.textContent = '';
    render();
    try {
      const body = await call('POST', '/exam/api/play', { attempt: paper.attempt.id, question: q.id, media: m.position });
      m.playsLeft = body.playsLeft === undefined ? m.playsLeft : body.playsLeft;
      url = body.url;
      lastTime = 0;
      stage = 'ready';
      media.src = url;
      render();
      await start();
    } catch (e) {
      stage = 'idle';
      if (e.kind === 'http' && e.body.error === 'plays') m.playsLeft = 0;
      message.textContent = e.kind === 'net' ? t('noServer') : sentence(e.body);
      render();
    }
  };
  button.addEventListener('click', () => {
    if (stage === 'playing') media.pause();
    else if (stage === 'paused' || stage === 'ready') start();
    else if (stage === 'broken') {
      // The ticket serves the file as long as the attempt runs: go on where it stopped.
      message.textContent = '';
      media.src = url;
      media.addEventListener('loadedmetadata', () => { media.currentTime = lastTime; }, { once: true });
      start();
    } else if (stage === 'idle') ask();
  });
  media.addEventListener('playing', () => { stage = 'playing'; message.textContent = ''; render(); });
  media.addEventListener('pause', () => { if (stage === 'playing') { stage = 'paused'; render(); } });
  media.addEventListener('timeupdate', () => {
    if (media.currentTime > 0) lastTime = media.currentTime;
    const d = media.duration;
    bar.value = d > 0 && isFinite(d) ? media.currentTime / d : 0;
    time.textContent = durationText(media.currentTime * 1000).slice(3) + (d > 0 && isFinite(d) ? ' / ' + durationText(d * 1000).slice(3) : '');
  });
  media.addEventListener('ended', () => {
    // The play is used up: the element lets go of the file, a new play asks the server again.
    stage = 'idle';
    url = '';
    media.removeAttribute('src');
    media.load();
    bar.value = 1;
    if (playing === api) playing = null;
    render();
  });
  media.addEventListener('error', () => {
    if (!url || stage === 'idle') return;
    stage = 'broken';
    message.textContent = t('playStopped');
    render();
  });
  const api = {
    box,
    pause() { if (stage === 'playing') media.pause(); },
    stop() {
      media.pause();
      stage = 'idle';
      url = '';
      media.removeAttribute('src');
      render();
    },
  };
  render();
  return api;
}

// ---- spoken answers: recorded with the microphone, kept in the browser until uploaded.

function recorderType() {
  if (typeof MediaRecorder === 'undefined') return null;
  for (const type of ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm', 'audio/ogg'])
    if (MediaRecorder.isTypeSupported(type)) return type;
  return null;
}

function buildSpoken(q, value, change) {
  const qid = String(q.id);
  const button = tx(el('button', { type: 'button', class: 'record-button' }), 'record');
  const status = el('span', { class: 'rec-status' });
  const player = el('audio', { controls: true, preload: 'metadata', controlslist: 'nodownload' });
  const mine = el('div', { class: 'mine' }, tx(el('span'), 'yourRecording'), player);
  const message = el('p', { class: 'message error' });
  const box = el('div', { class: 'spoken' }, el('div', { class: 'record' }, button, status), mine,
    tx(el('p', { class: 'muted' }), 'recordLimit', LIMITS.recordMinutes), message);
  let recorder = null, stream = null, chunks = [], began = 0, timer = null, blobUrl = '';
  const showMine = src => {
    if (blobUrl && blobUrl !== src) URL.revokeObjectURL(blobUrl);
    blobUrl = src && src.startsWith('blob:') ? src : '';
    mine.hidden = !src;
    if (src) player.src = src; else player.removeAttribute('src');
    if (!src) tx(status, 'noRecording'); else { delete status.dataset.t; status.textContent = ''; }
  };
  const current = async () => {
    const local = await blobs.get(saver.blobKey(qid));
    if (local && saver.pending[qid] && saver.pending[qid].record) return showMine(URL.createObjectURL(local.blob));
    const v = paper.values[qid];
    if (v) {
      const version = (saver.serverSeqs[qid] || 0) + ':' + paper.attempt.id;
      return showMine('/exam/api/recording?attempt=' + paper.attempt.id + '&question=' + qid + '&v=' + encodeURIComponent(version));
    }
    showMine('');
  };
  const finish = () => {
    clearInterval(timer);
    if (stream) stream.getTracks().forEach(track => track.stop());
    stream = null;
  };
  const stop = () => { if (recorder && recorder.state !== 'inactive') recorder.stop(); };
  button.addEventListener('click', async () => {
    if (recorder && recorder.state === 'recording') return stop();
    message.textContent = '';
    const type = recorderType();
    if (!type) return tx(message, 'noRecorder');
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return tx(message, 'insecure');
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      return tx(message, 'noMic', e.name || e.message);
    }
    chunks = [];
    recorder = new MediaRecorder(stream, { mimeType: type, audioBitsPerSecond: 32000 });
    recorder.addEventListener('dataavailable', e => { if (e.data && e.data.size) chunks.push(e.data); });
    recorder.addEventListener('stop', async () => {
      finish();
      tx(button, mine.hidden ? 'record' : 'recordAgain');
      const base = type.startsWith('audio/ogg') ? 'audio/ogg' : 'audio/webm';
      const blob = new Blob(chunks, { type: base });
      chunks = [];
      if (blob.size > LIMITS.recordBytes) return tx(message, 'tooBig', LIMITS.recordBytes >> 20);
      if (!blob.size) return;
      await saver.record(qid, blob, base);
      paper.values[qid] = 'local';
      markNav(qid);
      showMine(URL.createObjectURL(blob));
      tx(button, 'recordAgain');
    });
    recorder.start(1000);
    began = performance.now();
    tx(button, 'stop');
    status.classList.add('rec-on');
    const tick = () => {
      const ms = performance.now() - began;
      tx(status, 'recording', durationText(ms).slice(3));
      if (ms >= LIMITS.recordMinutes * 60000) stop();
    };
    tick();
    timer = setInterval(tick, 500);
  });
  player.addEventListener('play', () => { if (playing) playing.pause(); });
  // A page the browser does not count as secure gets no microphone: say so before the first try.
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) tx(message, 'insecure');
  current().then(() => { if (!mine.hidden) tx(button, 'recordAgain'); });
  return {
    box,
    set() { current(); },
    disable() { stop(); button.disabled = true; },
    leave() { stop(); player.pause(); },
  };
}

// ---- saving: one answer in flight at a time, in the order given; what fails waits in storage
// and goes again with backoff, on 'online', and when the server answers again.

const saver = {
  attempt: null, pending: {}, seqs: {}, serverSeqs: {}, holds: {}, inFlight: null, stamp: 0,
  failingSince: null, refused: null, rejected: null, stopped: null, stopBody: null,
  lastSavedAt: null, retryTimer: null, backoff: 0, waiters: [],

  open(attemptId, answers, byId) {
    this.attempt = attemptId;
    this.pending = store.get(keyOf(attemptId, 'pending'), {}) || {};
    this.seqs = store.get(keyOf(attemptId, 'seq'), {}) || {};
    this.serverSeqs = {};
    this.holds = {};
    this.inFlight = null;
    this.failingSince = null;
    this.refused = null;
    this.rejected = null;
    this.stopped = null;
    this.lastSavedAt = serverNow();
    this.backoff = 0;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const values = {};
    for (const [qid, a] of Object.entries(answers)) {
      values[qid] = a.value;
      this.serverSeqs[qid] = Number(a.seq) || 0;
    }
    // What this computer kept and the server has not (a higher seq) wins; the rest is done.
    for (const [qid, p] of Object.entries(this.pending)) {
      if (!byId.has(qid) || p.seq <= (this.serverSeqs[qid] || 0)) {
        delete this.pending[qid];
        if (p.record) blobs.del(this.blobKey(qid));
        continue;
      }
      values[qid] = p.record ? 'local' : p.value;
      this.stamp = Math.max(this.stamp, p.t || 0);
    }
    this.persist();
    return values;
  },

  blobKey(qid) { return this.attempt + ':' + qid; },

  persist() {
    if (this.stopped === 'tab') return; // the storage is the other tab's now
    store.set(keyOf(this.attempt, 'pending'), this.pending);
    store.set(keyOf(this.attempt, 'seq'), this.seqs);
  },

  nextSeq(qid) {
    const p = this.pending[qid];
    const s = Math.max(Number(this.seqs[qid]) || 0, this.serverSeqs[qid] || 0, p ? p.seq : 0) + 1;
    this.seqs[qid] = s;
    return s;
  },

  // A new value of a question. Typing keeps one seq until the value goes out.
  change(qid, value, typing) {
    const p = this.pending[qid];
    // A seq that went out once may have been stored even when no answer came back: never again
    // with another value.
    const reuse = p && !p.record && !p.sent;
    this.pending[qid] = { seq: reuse ? p.seq : this.nextSeq(qid), value, t: ++this.stamp };
    if (p && p.record && !reuse) blobs.del(this.blobKey(qid));
    this.persist();
    clearTimeout(this.holds[qid]);
    delete this.holds[qid];
    if (typing) this.holds[qid] = setTimeout(() => { delete this.holds[qid]; this.pump(); }, LIMITS.debounceMs);
    renderStatus();
    this.pump();
  },

  async record(qid, blob, type) {
    const seq = this.nextSeq(qid);
    await blobs.put(this.blobKey(qid), { seq, blob, type });
    this.pending[qid] = { seq, record: true, type, t: ++this.stamp };
    this.persist();
    renderStatus();
    this.pump();
  },

  // Typing held back goes out now.
  flush() {
    for (const qid of Object.keys(this.holds)) clearTimeout(this.holds[qid]);
    this.holds = {};
    this.pump();
  },

  next() {
    let best = null;
    for (const [qid, p] of Object.entries(this.pending))
      if (!this.holds[qid] && (!best || p.t < best.p.t)) best = { qid, p };
    return best;
  },

  retryNow() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.pump();
  },

  async pump() {
    if (this.inFlight || this.retryTimer || this.stopped || !this.attempt) return this.settle();
    const item = this.next();
    if (!item) return this.settle();
    const { qid, p } = item;
    this.inFlight = { qid, seq: p.seq };
    p.sent = true;
    this.persist();
    let body = null, error = null;
    try {
      body = p.record ? await this.upload(qid, p) : await call('POST', '/exam/api/save',
        { attempt: this.attempt, question: qid, seq: p.seq, value: p.value });
    } catch (e) {
      error = e;
    }
    this.inFlight = null;
    if (body) this.saved(qid, p, body);
    else if (error) this.failed(qid, p, error);
    renderStatus();
    this.pump();
  },

  async upload(qid, p) {
    const kept = await blobs.get(this.blobKey(qid));
    if (!kept || kept.seq !== p.seq) {
      // The recording is gone from this browser (storage off and the page reloaded): nothing
      // can be sent, the answer on the server stays.
      throw new CallError('lost', 0, null);
    }
    const form = new FormData();
    form.set('attempt', this.attempt);
    form.set('question', qid);
    form.set('seq', p.seq);
    form.set('file', kept.blob, kept.type === 'audio/ogg' ? 'answer.ogg' : 'answer.webm');
    return call('POST', '/exam/api/record', null, { form, timeout: LIMITS.uploadMs });
  },

  saved(qid, p, body) {
    const stored = Number(body.seq) || p.seq;
    this.serverSeqs[qid] = Math.max(this.serverSeqs[qid] || 0, stored);
    const now = this.pending[qid];
    if (stored >= p.seq) {
      if (p.record) paper.values[qid] = 'recorded:' + stored;
      paper.saved[qid] = p.record ? paper.values[qid] : p.value;
    }
    if (now && now.seq <= stored) {
      delete this.pending[qid];
      if (now.record) blobs.del(this.blobKey(qid));
    }
    this.persist();
    this.lastSavedAt = body.savedAt || serverNow();
    this.failingSince = null;
    this.refused = null;
    this.backoff = 0;
  },

  failed(qid, p, e) {
    if (e.kind === 'lost') {
      delete this.pending[qid];
      this.persist();
      return;
    }
    if (e.kind === 'http' && e.status === 409 && e.body.error === 'closed') {
      this.stop('closed', e.body);
      timeIsUp(e.body);
      return;
    }
    if (e.kind === 'http' && e.status === 401) return; // sessionLost has stopped the saver
    if (e.kind === 'http' && e.status === 400) {
      // The server will never take this value: say so, keep the next ones going.
      this.rejected = e.body;
      if (this.pending[qid] && this.pending[qid].seq === p.seq) delete this.pending[qid];
      this.persist();
      return;
    }
    if (e.kind === 'http') this.refused = e.body;
    else this.failingSince = this.failingSince || serverNow();
    this.backoff = Math.min(this.backoff ? this.backoff * 2 : 1000, e.kind === 'http' ? 30000 : 8000);
    const wait = this.backoff * (0.75 + Math.random() * 0.5);
    this.retryTimer = setTimeout(() => { this.retryTimer = null; this.pump(); }, wait);
  },

  stop(why, body) {
    this.stopped = why;
    this.stopBody = body;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (why === 'replaced' || why === 'tab') setReadOnly(true);
    renderStatus();
    this.settle();
  },

  count() { return Object.keys(this.pending).length; },

  // Resolves when nothing waits any more; false when saving stopped or the time ran out.
  drain(ms) {
    this.flush();
    if (this.failingSince || this.refused) this.retryNow();
    return new Promise(resolve => {
      const w = { resolve, timer: setTimeout(() => { this.waiters = this.waiters.filter(x => x !== w); resolve(false); }, ms) };
      this.waiters.push(w);
      this.settle();
    });
  },

  settle() {
    if (this.count() && !this.stopped) return;
    const ok = !this.count();
    for (const w of this.waiters) { clearTimeout(w.timer); w.resolve(ok && !this.stopped); }
    this.waiters = [];
  },

  // The page goes away: what waits is sent without waiting for the answers (the same seqs
  // again are harmless), and it stays in storage for the next load.
  beacon() {
    if (!this.attempt || this.stopped || !navigator.sendBeacon) return;
    for (const [qid, p] of Object.entries(this.pending)) {
      if (p.record) continue;
      const f = new URLSearchParams({ csrf, attempt: this.attempt, question: qid, seq: p.seq, value: p.value });
      p.sent = true;
      try { navigator.sendBeacon('/exam/api/save', f); } catch (e) { /* kept in storage */ }
    }
    this.persist();
  },
};

function renderStatus() {
  const s = $('save-status');
  if (!s || !paper.attempt) return;
  let key, args = [], st;
  if (saver.stopped === 'replaced' || saver.stopped === 'closed') {
    st = saver.stopped === 'closed' ? 'refused' : 'stopped';
    s.dataset.state = st;
    delete s.dataset.t;
    s.textContent = sentence(saver.stopBody);
    return;
  } else if (saver.stopped === 'login' || saver.stopped === 'tab') {
    st = 'stopped'; key = saver.stopped === 'tab' ? 'otherTab' : 'sessionEnded';
  } else if (saver.count()) {
    if (saver.failingSince) {
      st = 'offline'; key = store.ok ? 'notSaved' : 'notSavedPage'; args = [clockText(saver.failingSince)];
    } else if (saver.refused) {
      st = 'refused'; key = 'notSavedServer'; args = [sentence(saver.refused)];
    } else {
      st = 'saving'; key = 'saving';
    }
  } else if (saver.rejected) {
    st = 'refused'; key = 'rejected'; args = [sentence(saver.rejected)];
  } else {
    st = 'saved'; key = 'allSaved'; args = [clockText(saver.lastSavedAt || serverNow())];
  }
  s.dataset.state = st;
  tx(s, key, ...args);
}

// ---- the clock and the end of the time

// The computer slept, or its clock was set: read the server's time again.
const drift = { wall: Date.now(), mono: performance.now() };
function checkDrift() {
  const wall = Date.now(), mono = performance.now();
  const off = Math.abs((wall - drift.wall) - (mono - drift.mono));
  drift.wall = wall;
  drift.mono = mono;
  if (off > 2000) syncTime();
}

function renderClock() {
  if (!paper.open || !paper.attempt) return;
  checkDrift();
  const c = $('clock');
  const deadline = Number(paper.attempt.deadline);
  if (!deadline || deadline >= NO_DEADLINE) {
    c.classList.remove('low');
    tx(c, 'noDeadline');
    return;
  }
  const left = deadline - serverNow();
  c.classList.toggle('low', left < 5 * 60000);
  if (left > 0) tx(c, 'timeLeft', durationText(left));
  else {
    tx(c, 'timeUp');
    if (!paper.timeUp) timeIsUp(null);
  }
}

function setReadOnly(on) {
  paper.readOnly = on;
  document.body.classList.toggle('readonly', on);
  $('handin').disabled = on;
  if (on) for (const v of paper.views.values()) v.disable();
}

// The deadline passed (by the clock, or the server refused a save): input ends; what is still
// waiting may go within the server's grace; then the page shows the exam closed.
async function timeIsUp(body) {
  if (paper.timeUp) return;
  paper.timeUp = true;
  const attemptId = paper.attempt.id;
  let closed = null; // the attempt as the server closed it (ended by the invigilator)
  // A deadline the server moved later (more time given) keeps the paper open.
  if (!body) {
    try {
      const fresh = await call('GET', '/exam/api/attempt?attempt=' + encodeURIComponent(attemptId));
      if (fresh.attempt.state === 'open' && Number(fresh.attempt.deadline) > serverNow()) {
        paper.attempt.deadline = fresh.attempt.deadline;
        paper.timeUp = false;
        return;
      }
      if (fresh.attempt.state !== 'open') closed = fresh.attempt;
    } catch (e) { /* the clock decides */ }
  }
  setReadOnly(true);
  setNotice(() => notice(t('timeUpSaving'), false));
  saver.flush();
  const left = closed ? 0 : Math.max(0, Number(paper.attempt.deadline) + LIMITS.graceMs - serverNow());
  if (!saver.stopped) await saver.drain(Math.max(1000, left));
  if (!paper.open || paper.attempt.id !== attemptId) return;
  const unsaved = saver.count();
  closePaper();
  setNotice(null);
  if (closed) showClosed(closed.state, Number(closed.closedAt || closed.deadline), unsaved);
  else showClosed(body ? 'closed' : 'expired', Number(paper.attempt.deadline), unsaved, body);
}

function leavePaper() {
  clearInterval(paper.tick);
  clearInterval(paper.sync);
  for (const v of paper.views.values()) v.dispose && v.dispose();
  paper.open = false;
}

function closePaper() {
  leavePaper();
  if (!saver.count()) forget(paper.attempt.id);
  saver.attempt = null;
}

function showClosed(st, at, unsaved, body) {
  show('closed');
  const texts = {
    submitted: ['handedInTitle', 'handedInText'],
    expired: ['expiredTitle', 'expiredText'],
    ended: ['endedTitle', 'endedText'],
  };
  const [title, text] = texts[st] || ['closed', 'closedText'];
  tx($('closed-title'), title);
  if (body) { delete $('closed-text').dataset.t; $('closed-text').textContent = sentence(body); }
  else tx($('closed-text'), text, at ? clockText(at) : '');
  const s = $('closed-status');
  if (unsaved) tx(s, 'unsavedLeft', unsaved); else { delete s.dataset.t; s.textContent = ''; }
}

// ---- hand in

function openHandIn() {
  saver.flush();
  const total = paper.questions.length;
  const missing = [], flagged = [];
  paper.questions.forEach((q, i) => {
    if (!isAnswered(q, paper.values[String(q.id)])) missing.push(i + 1);
    if (paper.flags.has(String(q.id))) flagged.push(i + 1);
  });
  tx($('handin-summary'), 'handInSummary', total - missing.length, total);
  if (missing.length) tx($('handin-unanswered'), 'unanswered', missing.join(', ')); else tx($('handin-unanswered'), 'allAnswered');
  $('handin-flagged').hidden = !flagged.length;
  if (flagged.length) tx($('handin-flagged'), 'flaggedList', flagged.join(', '));
  const m = $('handin-message');
  delete m.dataset.t;
  m.textContent = '';
  $('handin-confirm').disabled = false;
  $('handin-dialog').showModal();
}

async function confirmHandIn() {
  const m = $('handin-message');
  $('handin-confirm').disabled = true;
  tx(m, 'handingIn');
  // Every answer first: a paper is never handed in while one of its answers waits here.
  const saved = await saver.drain(15000);
  if (!saved) {
    if (saver.stopped) { $('handin-dialog').close(); return; }
    tx(m, 'handInOffline');
    $('handin-confirm').disabled = false;
    return;
  }
  try {
    const body = await call('POST', '/exam/api/handin', { attempt: paper.attempt.id });
    $('handin-dialog').close();
    closePaper();
    forget(body.attempt || paper.attempt.id);
    showClosed(body.state || 'submitted', body.closedAt || serverNow(), 0);
  } catch (e) {
    if (e.kind === 'net') tx(m, 'handInOffline');
    else if (e.status === 401) $('handin-dialog').close();
    else { delete m.dataset.t; m.textContent = sentence(e.body); }
    $('handin-confirm').disabled = false;
  }
}

// ---- released results

Object.assign(TEXTS.en, {
  seeResult: 'See your result', resultOf: 'Result: %1', yourScore: 'Your score: %1 of %2',
  earned: '%1 of %2 points', waiting: 'not graded', yourAnswer: 'Your answer: %1', noAnswer: 'no answer',
  recorded: 'a recording', correctIs: 'Correct answer: %1', explanationIs: 'Explanation: %1',
  commentIs: "Teacher's comment: %1",
});
Object.assign(TEXTS.zh, {
  seeResult: '查看成绩', resultOf: '成绩：%1', yourScore: '您的得分：%1 分（满分 %2 分）',
  earned: '%1 / %2 分', waiting: '未评分', yourAnswer: '您的答案：%1', noAnswer: '未作答',
  recorded: '录音', correctIs: '正确答案：%1', explanationIs: '解析：%1', commentIs: '教师评语：%1',
});

function resultButton(attemptId) {
  const b = tx(el('button', { type: 'button', class: 'result' }), 'seeResult');
  b.addEventListener('click', () => showResult(attemptId));
  return b;
}

const pointText = p => String(Math.round(Number(p) * 1000) / 1000);

// An answer or a key in the examinee's own terms: options by the letters he saw (A, B, C in
// his order), true and false, the blanks one by one.
function resultText(q, value, isKey) {
  if (!value) return isKey ? '' : t('noAnswer');
  const byLetter = l => {
    const i = (q.options || []).findIndex(o => o.letter === l);
    return i < 0 ? l : String.fromCharCode(65 + i) + '. ' + q.options[i].text;
  };
  switch (q.kind) {
  case 'single': case 'multiple':
    return [...value].map(byLetter).sort().join('; ');
  case 'truefalse': return t(value === 'T' ? 'true' : 'false');
  case 'fill': {
    let blanks;
    try { blanks = JSON.parse(value); } catch (e) { return value; }
    return blanks.map((b, i) => t('blank', i + 1) + ': ' + (Array.isArray(b) ? b.join(' / ') : b)).join('; ');
  }
  default: return value;
  }
}

async function showResult(attemptId) {
  let body;
  try {
    body = await call('GET', '/exam/api/result?attempt=' + encodeURIComponent(attemptId));
  } catch (e) {
    const m = $('home-message');
    if (e.kind === 'net') tx(m, 'noServer'); else if (e.status !== 401) { delete m.dataset.t; m.textContent = sentence(e.body); }
    return;
  }
  const r = body.result;
  show('result');
  tx($('result-title'), 'resultOf', r.title);
  tx($('result-score'), 'yourScore', pointText(r.score), pointText(r.maxScore));
  $('result-questions').replaceChildren(...r.questions.map(q => {
    const li = el('li', { 'data-question': q.id },
      el('p', { class: 'qtitle', text: q.title }),
      tx(el('p', { class: 'earned' }), q.earned === null ? 'waiting' : 'earned', pointText(q.earned || 0), pointText(q.points)),
      tx(el('p', {}), 'yourAnswer', q.kind === 'spoken' ? (q.given ? t('recorded') : t('noAnswer')) : resultText(q, q.value, false)));
    if (q.comment) li.append(tx(el('p', { class: 'comment' }), 'commentIs', q.comment));
    if (r.showAnswers && q.key) li.append(tx(el('p', { class: 'key' }), 'correctIs', resultText(q, q.key, true)));
    if (r.showAnswers && q.analysis) li.append(tx(el('p', { class: 'analysis' }), 'explanationIs', q.analysis));
    return li;
  }));
}

// ---- start

function init() {
  state.lang = pickLanguage();
  setLanguage(state.lang);
  $('lang').addEventListener('click', () => {
    const lang = state.lang === 'zh' ? 'en' : 'zh';
    store.set('th-exam-lang', lang);
    setLanguage(lang);
  });
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('prev').addEventListener('click', () => goTo(paper.index - 1));
  $('next').addEventListener('click', () => goTo(paper.index + 1));
  $('handin').addEventListener('click', openHandIn);
  $('handin-cancel').addEventListener('click', () => $('handin-dialog').close());
  $('handin-confirm').addEventListener('click', confirmHandIn);
  $('result-home').addEventListener('click', () => { showHome(); refreshHome(); });
  $('closed-home').addEventListener('click', async () => {
    history.replaceState(null, '', location.pathname);
    setNotice(null);
    boot();
  });
  window.addEventListener('online', () => { if (saver.count()) saver.retryNow(); });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') saver.flush();
    else if (paper.open) syncTime();
  });
  window.addEventListener('pagehide', () => { saver.flush(); saver.beacon(); });
  // Leaving while answers wait and the server is away would take them off this computer's
  // screen (they stay in storage): ask first.
  window.addEventListener('beforeunload', e => {
    if (saver.count() && saver.failingSince) { e.preventDefault(); e.returnValue = ''; }
  });
  boot();
}

document.addEventListener('DOMContentLoaded', init);

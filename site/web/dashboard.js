// The dashboard's script: texts in two languages, the tabs and their calls. Everything that
// comes from the server is put into the page as text, never as markup.
'use strict';

const TEXTS = {
  en: {
    title: 'Exam server dashboard', login: 'Log in', user: 'User name', password: 'Password',
    loginButton: 'Log in', firstUseLink: 'First use of this server',
    firstUse: "Set the administrator's password",
    firstUseText: 'The server comes with the administrator "admin" and the password "admin". ' +
      'Replace that password now; afterwards it no longer opens the dashboard.',
    currentPassword: 'Current password', newPassword: 'New password (at least 8 characters)',
    repeatPassword: 'New password again', savePassword: 'Save the password',
    loginInstead: 'Log in with a changed password',
    overview: 'Overview', teachers: 'Teachers', questions: 'Questions', examinees: 'Examinees',
    account: 'Password', template: 'Question template', logout: 'Log out',
    mediaFiles: 'Media files', photos: 'Photos', diskUsed: 'Disk of the user files: used',
    diskFree: 'Disk of the user files: free', addresses: 'Server addresses',
    uploadRight: 'May upload', quotaMb: 'Quota (MB)', usedMb: 'Used (MB)',
    addTeacher: 'Add a teacher', add: 'Add', save: 'Save', resetPassword: 'New password',
    remove: 'Remove', search: 'Search the question texts', searchButton: 'Search',
    teacher: 'Teacher', text: 'Question', type: 'Type', answer: 'Answer', media: 'Media',
    delete: 'Delete', importExaminees: 'Import examinees (.csv or .xlsx: Login, Name, Class)',
    import: 'Import', searchExaminees: 'Search login, name or class', photo: 'Photo',
    loginName: 'Login', name: 'Name', class: 'Class', removePhoto: 'Remove photo',
    previous: 'Previous', next: 'Next', pageOf: 'page %1 of %2', found: '%1 found',
    admin: 'administrator', saved: 'Saved.', differ: 'The two new passwords differ.',
    askNewPassword: 'New password for %1 (at least 8 characters):',
    askKeep: 'Remove %1. Keep the questions of this teacher (they then belong to the administrator)?\n' +
      'OK: keep them. Cancel: choose whether to delete them.',
    askDelete: 'Delete the %1 questions of %2 together with their media files? Cancel removes nothing.',
    removedKeep: '%1 removed; %2 questions kept for the administrator.',
    removedDelete: '%1 removed together with the questions and %2 media files.',
    askDeleteQuestion: 'Delete question %1 and its media files?',
    askRemovePhoto: 'Remove the photo of %1?',
    imported: '%1 added, %2 changed, %3 unchanged.',
    wrong: 'Wrong user name or password.', expired: 'The form has expired; please try again.',
    wait: 'Too many wrong passwords. Try again in %1 s.',
    weak: 'The new password was not accepted:', students: 'Log in as the administrator to see the examinees.',
    sessionEnded: 'The session has ended; log in again.',
    'err-csrf': 'The form has expired; reload the page.',
    'err-change-password': 'Change the initial password first.',
    'err-not-found': 'It no longer exists.',
    unfinishedImports: 'Unfinished imports',
    unfinishedNote: "Media of an import that is not completed count against the teacher's quota " +
      'until the import ends; one left alone ends by itself.',
    filesArrived: 'Files arrived', sizeCharged: 'Size', lastActivity: 'Last activity', endsIn: 'Ends in',
    discard: 'Discard', hours: '%1 h', noImports: 'None.',
    askDiscard: 'Discard the unfinished import of %1 (%2 questions)? Its %3 files (%4) are deleted and no longer count against the quota.',
    discarded: 'Import discarded; %1 given back.',
  },
  zh: {
    title: '考试服务器管理面板', login: '登录', user: '用户名', password: '密码',
    loginButton: '登录', firstUseLink: '首次使用本服务器', firstUse: '设置管理员密码',
    firstUseText: '服务器自带管理员 "admin"，密码 "admin"。请现在更换这个密码；更换后它将不能再登录管理面板。',
    currentPassword: '当前密码', newPassword: '新密码（至少 8 个字符）', repeatPassword: '再次输入新密码',
    savePassword: '保存密码', loginInstead: '使用已更换的密码登录',
    overview: '概览', teachers: '教师', questions: '试题', examinees: '考生', account: '密码',
    template: '试题模板', logout: '退出登录', mediaFiles: '媒体文件', photos: '照片',
    diskUsed: '用户文件所在磁盘：已用', diskFree: '用户文件所在磁盘：可用', addresses: '服务器地址',
    uploadRight: '允许上传', quotaMb: '配额 (MB)', usedMb: '已用 (MB)', addTeacher: '添加教师',
    add: '添加', save: '保存', resetPassword: '重设密码', remove: '删除',
    search: '搜索试题内容', searchButton: '搜索', teacher: '教师', text: '试题', type: '题型',
    answer: '答案', media: '媒体', delete: '删除',
    importExaminees: '导入考生（.csv 或 .xlsx：登录名、姓名、班级）', import: '导入',
    searchExaminees: '搜索登录名、姓名或班级', photo: '照片', loginName: '登录名', name: '姓名',
    class: '班级', removePhoto: '删除照片', previous: '上一页', next: '下一页',
    pageOf: '第 %1 页，共 %2 页', found: '共 %1 条', admin: '管理员', saved: '已保存。',
    differ: '两次输入的新密码不同。', askNewPassword: '%1 的新密码（至少 8 个字符）：',
    askKeep: '删除 %1。保留这位教师的试题（归管理员所有）吗？\n确定：保留。取消：再选择是否删除试题。',
    askDelete: '删除 %2 的 %1 道试题及其媒体文件吗？取消则什么也不删除。',
    removedKeep: '已删除 %1；%2 道试题保留给管理员。',
    removedDelete: '已删除 %1 及其试题，删除了 %2 个媒体文件。',
    askDeleteQuestion: '删除第 %1 题及其媒体文件吗？', askRemovePhoto: '删除 %1 的照片吗？',
    imported: '新增 %1，修改 %2，未变 %3。', wrong: '用户名或密码错误。',
    expired: '表单已过期，请重试。', wait: '密码错误次数过多，请 %1 秒后再试。',
    weak: '新密码未被接受：', students: '请以管理员身份登录以查看考生。',
    sessionEnded: '会话已结束，请重新登录。',
    'err-csrf': '表单已过期，请刷新页面。', 'err-change-password': '请先更换初始密码。',
    'err-not-found': '该项已不存在。', 'err-wrong': '当前密码错误。',
    unfinishedImports: '未完成的导入', unfinishedNote: '未完成导入的媒体文件在导入结束前计入教师的配额；长时间无人操作的导入会自动结束。',
    filesArrived: '已到文件', sizeCharged: '大小', lastActivity: '最后操作', endsIn: '结束于',
    discard: '放弃', hours: '%1 小时后', noImports: '无。',
    askDiscard: '放弃 %1 未完成的导入（%2 道试题）吗？其 %3 个文件（%4）将被删除，不再计入配额。',
    discarded: '已放弃该导入，释放了 %1。',
  },
};

const state = { lang: 'en', questionPage: 1, questionSearch: '', lists: [] };

function pickLanguage() {
  let saved = null;
  try { saved = localStorage.getItem('th-lang'); } catch (e) { /* storage off */ }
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

function applyTexts(root) {
  root.querySelectorAll('[data-t]').forEach(el => { el.textContent = t(el.dataset.t); });
  root.querySelectorAll('[data-tp]').forEach(el => { el.placeholder = t(el.dataset.tp); });
}

function setLanguage(lang) {
  state.lang = lang;
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.getElementById('lang').textContent = lang === 'zh' ? 'English' : '中文';
  applyTexts(document);
  const msg = document.getElementById('message');
  const key = msg.dataset.key || '';
  if (key.startsWith('wait:')) msg.textContent = t('wait', key.slice(5));
  else if (key && TEXTS.en[key]) msg.textContent = key === 'weak' && msg.dataset.server
    ? t('weak') + ' ' + msg.dataset.server : t(key);
}

function say(text, isError) {
  const msg = document.getElementById('message');
  msg.dataset.key = '';
  msg.textContent = text;
  msg.classList.toggle('error', !!isError);
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  children.forEach(c => e.append(c));
  return e;
}

const BASE = 'index.php?option=com_exams&task=';
const csrf = () => document.querySelector('meta[name=csrf]').content;
const mb = bytes => (bytes / 1048576).toFixed(1);
const size = bytes => bytes >= 1073741824 ? (bytes / 1073741824).toFixed(1) + ' GB' : mb(bytes) + ' MB';

async function call(task, params, form) {
  let res;
  if (form) {
    form.append('csrf', csrf());
    res = await fetch(BASE + task, { method: 'POST', body: form, credentials: 'same-origin' });
  } else {
    const q = new URLSearchParams(params || {}).toString();
    res = await fetch(BASE + task + (q ? '&' + q : ''), { credentials: 'same-origin' });
  }
  let body = {};
  try { body = await res.json(); } catch (e) { body = { message: res.statusText }; }
  if (res.status === 401) {
    say(t('sessionEnded'), true);
    setTimeout(() => { location.href = BASE + 'dashboard.opn'; }, 1500);
  }
  // Refusals with a known code in the page's language; others as the server words them.
  const known = body.error && TEXTS[state.lang]['err-' + body.error];
  if (!res.ok) throw new Error(known || body.message || (res.status === 503 && body.error) || res.statusText);
  return body;
}

function post(task, fields) {
  const f = new FormData();
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  return call(task, null, f);
}

async function guarded(fn) {
  try { await fn(); } catch (e) { say(e.message, true); }
}

// ---- overview

async function showOverview() {
  const o = await call('dashboard.overview');
  const set = (id, v) => { document.getElementById(id).textContent = v; };
  set('ov-teachers', o.teachers);
  set('ov-questions', o.questions);
  set('ov-media', o.media + ' (' + size(o.mediaBytes) + ')');
  set('ov-examinees', o.examinees);
  set('ov-photos', o.photos + ' (' + size(o.photoBytes) + ')');
  set('ov-used', o.diskUsed === undefined ? '-' : size(o.diskUsed));
  set('ov-free', o.diskFree === undefined ? '-' : size(o.diskFree));
  const cell = document.getElementById('ov-addresses');
  cell.replaceChildren(...o.addresses.map(a => el('div', {}, el('a', { href: a, text: a }))));
}

// ---- teachers

async function showTeachers() {
  const data = await call('dashboard.teachers');
  const rows = data.teachers.map(u => {
    const upload = el('input', { type: 'checkbox' });
    upload.checked = u.canUpload;
    const quota = el('input', { type: 'number', min: '0', value: mb(u.quota).replace(/\.0$/, '') });
    const actions = el('td');
    if (u.isAdmin) {
      actions.append(el('span', { text: t('admin') }));
    } else {
      actions.append(
        el('button', { type: 'button', class: 'save', text: t('save'), onclick: () => guarded(async () => {
          await post('dashboard.teacherset', { id: u.id, upload: upload.checked ? '1' : '0',
            quota: String(Math.round(Number(quota.value) * 1048576)) });
          say(t('saved'));
          await showTeachers();
        }) }),
        el('button', { type: 'button', text: t('resetPassword'), onclick: () => guarded(async () => {
          const p = prompt(t('askNewPassword', u.name));
          if (p === null) return;
          await post('dashboard.teacherpassword', { id: u.id, password: p });
          say(t('saved'));
        }) }),
        el('button', { type: 'button', class: 'danger', text: t('remove'), onclick: () => guarded(async () => {
          let how = 'keep';
          if (!confirm(t('askKeep', u.name))) {
            if (!confirm(t('askDelete', u.questions, u.name))) return;
            how = 'delete';
          }
          const r = await post('dashboard.teacherremove', { id: u.id, questions: how });
          say(how === 'keep' ? t('removedKeep', u.name, r.kept) : t('removedDelete', u.name, r.filesRemoved));
          await showTeachers();
        }) }));
    }
    if (u.isAdmin) { upload.disabled = true; quota.disabled = true; }
    return el('tr', { 'data-name': u.name }, el('td', { text: u.name }), el('td', {}, upload),
      el('td', {}, quota), el('td', { text: mb(u.used) }), el('td', { text: u.questions }), actions);
  });
  document.getElementById('teacher-rows').replaceChildren(...rows);
  await showImports();
}

async function showImports() {
  const data = await call('dashboard.imports');
  const rows = data.imports.map(i => el('tr', { 'data-token': i.token },
    el('td', { text: i.teacher }), el('td', { text: i.questions }), el('td', { text: i.files }),
    el('td', { text: size(i.bytes) }), el('td', { text: i.lastActivity }),
    el('td', { text: t('hours', (i.endsIn / 3600).toFixed(1)) }),
    el('td', {}, el('button', { type: 'button', class: 'danger', text: t('discard'), onclick: () => guarded(async () => {
      if (!confirm(t('askDiscard', i.teacher, i.questions, i.files, size(i.bytes)))) return;
      const r = await post('dashboard.importdiscard', { token: i.token });
      say(t('discarded', size(r.bytes)));
      await showTeachers();
    }) }))));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '7', text: t('noImports') })));
  document.getElementById('import-rows').replaceChildren(...rows);
}

// ---- questions

function mediaElement(m) {
  const src = BASE + 'dashboard.media&id=' + encodeURIComponent(m.id);
  const kind = m.mime.startsWith('video/') ? 'video' : m.mime.startsWith('audio/') ? 'audio' : '';
  if (!kind) return el('a', { href: src, text: m.mime });
  return el(kind, { src, controls: '', preload: 'metadata', 'data-media': m.id });
}

function pager(box, page, pages, go) {
  box.replaceChildren(
    el('button', { type: 'button', text: t('previous'), ...(page <= 1 ? { disabled: '' } : {}), onclick: () => go(page - 1) }),
    el('span', { text: ' ' + t('pageOf', page, Math.max(pages, 1)) + ' ' }),
    el('button', { type: 'button', text: t('next'), ...(page >= pages ? { disabled: '' } : {}), onclick: () => go(page + 1) }));
}

async function showQuestions() {
  const data = await call('dashboard.questions', { page: state.questionPage, size: 20, q: state.questionSearch });
  const rows = data.questions.map(q => el('tr', { 'data-id': q.id },
    el('td', { text: q.id }), el('td', { text: q.teacher }), el('td', { class: 'qtext', text: q.title }),
    el('td', { text: q.type }), el('td', { text: q.answer }),
    el('td', { class: 'media' }, ...q.media.map(mediaElement)),
    el('td', {}, el('button', { type: 'button', class: 'danger', text: t('delete'), onclick: () => guarded(async () => {
      if (!confirm(t('askDeleteQuestion', q.id))) return;
      await post('dashboard.questiondelete', { id: q.id });
      await showQuestions();
    }) }))));
  document.getElementById('question-rows').replaceChildren(...rows);
  document.getElementById('question-count').textContent = t('found', data.total);
  pager(document.getElementById('question-pager'), data.page, Math.ceil(data.total / data.size),
    p => { state.questionPage = p; guarded(showQuestions); });
}

// ---- examinees (the dashboard's tab and students.html share this list)

function examineeList(box, editable) {
  box.replaceChildren(document.getElementById('examinee-list-template').content.cloneNode(true));
  applyTexts(box);
  const list = { page: 1, q: '', box, editable };
  list.show = async () => {
    const data = await call('dashboard.examinees', { page: list.page, size: 50, q: list.q });
    const rows = data.examinees.map(e => {
      const photo = e.photo
        ? el('img', { src: BASE + 'dashboard.photo&id=' + e.id, alt: e.login, class: 'photo' })
        : el('span', { text: '-' });
      const actions = el('td');
      if (editable && e.photo)
        actions.append(el('button', { type: 'button', class: 'danger', text: t('removePhoto'), onclick: () => guarded(async () => {
          if (!confirm(t('askRemovePhoto', e.login))) return;
          await post('dashboard.photoremove', { id: e.id });
          await list.show();
        }) }));
      return el('tr', { 'data-login': e.login }, el('td', {}, photo), el('td', { text: e.login }),
        el('td', { text: e.name }), el('td', { text: e.className }), actions);
    });
    box.querySelector('.examinee-rows').replaceChildren(...rows);
    box.querySelector('.examinee-count').textContent = t('found', data.total);
    pager(box.querySelector('.examinee-pager'), data.page, Math.ceil(data.total / data.size),
      p => { list.page = p; guarded(list.show); });
  };
  box.querySelector('.examinee-search').addEventListener('submit', ev => {
    ev.preventDefault();
    list.q = new FormData(ev.target).get('q');
    list.page = 1;
    guarded(list.show);
  });
  state.lists.push(list);
  return list;
}

// ---- wiring

const TABS = { overview: showOverview, teachers: showTeachers, questions: showQuestions,
  examinees: () => state.examinees.show(), account: async () => {} };

function showTab(name) {
  document.querySelectorAll('.tab').forEach(d => { d.hidden = d.id !== 'tab-' + name; });
  document.querySelectorAll('nav [data-tab]').forEach(b => b.classList.toggle('active', b.dataset.tab === name));
  say('');
  return guarded(TABS[name]);
}

function startApp() {
  state.examinees = examineeList(document.querySelector('#tab-examinees .examinee-list'), true);
  document.querySelectorAll('nav [data-tab]').forEach(b => b.addEventListener('click', () => showTab(b.dataset.tab)));
  document.getElementById('logout').addEventListener('click', () => guarded(async () => {
    await post('dashboard.logout', {});
    location.href = BASE + 'dashboard.opn';
  }));
  document.getElementById('teacher-form').addEventListener('submit', ev => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    guarded(async () => {
      await post('dashboard.teacheradd', { name: f.get('name'), password: f.get('password'),
        upload: f.get('upload') ? '1' : '0', quota: String(Math.round(Number(f.get('quotaMb')) * 1048576)) });
      ev.target.reset();
      say(t('saved'));
      await showTeachers();
    });
  });
  document.getElementById('question-search').addEventListener('submit', ev => {
    ev.preventDefault();
    state.questionSearch = new FormData(ev.target).get('q');
    state.questionPage = 1;
    guarded(showQuestions);
  });
  document.getElementById('examinee-import').addEventListener('submit', ev => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    guarded(async () => {
      const r = await call('dashboard.examineeimport', null, f);
      document.getElementById('import-result').textContent = t('imported', r.added, r.changed, r.unchanged);
      ev.target.reset();
      await state.examinees.show();
    });
  });
  document.getElementById('password-form').addEventListener('submit', ev => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    if (f.get('password') !== f.get('repeat')) { say(t('differ'), true); return; }
    guarded(async () => {
      await call('dashboard.password', null, f);
      ev.target.reset();
      say(t('saved'));
    });
  });
  const wanted = (location.hash || '').slice(1);
  return showTab(TABS[wanted] ? wanted : 'overview');
}

function init() {
  const view = document.body.dataset.view;
  const msg = document.getElementById('message');
  if (msg.dataset.key === 'weak') msg.dataset.server = msg.textContent;
  setLanguage(pickLanguage());
  document.getElementById('lang').addEventListener('click', () => {
    const next = state.lang === 'zh' ? 'en' : 'zh';
    try { localStorage.setItem('th-lang', next); } catch (e) { /* storage off */ }
    setLanguage(next);
    state.lists.forEach(l => guarded(l.show));
    if (view === 'app') {
      const active = document.querySelector('nav .active');
      if (active) showTab(active.dataset.tab);
    }
  });
  document.querySelectorAll('.view').forEach(v => { v.hidden = v.id !== 'view-' + view; });
  const firstUse = document.getElementById('firstuse-form');
  firstUse.addEventListener('submit', ev => {
    const f = new FormData(firstUse);
    if (f.get('password') !== f.get('repeat')) { ev.preventDefault(); say(t('differ'), true); }
  });
  if (view === 'app') window.dashboardReady = startApp();
  else if (view === 'students') window.dashboardReady = guarded(examineeList(document.querySelector('#view-students .examinee-list'), false).show);
  else window.dashboardReady = Promise.resolve();
}

document.addEventListener('DOMContentLoaded', init);

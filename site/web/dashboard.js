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
    uploadRight: 'May upload', quotaMb: 'Quota (M)', usedMb: 'Used',
    addTeacher: 'Add a teacher', add: 'Add', save: 'Save', resetPassword: 'New password',
    remove: 'Remove', search: 'Words of the title, e.g. 听力 or listening', searchButton: 'Search',
    teacher: 'Teacher', text: 'Question', type: 'Type', answer: 'Answer', media: 'Media',
    delete: 'Delete', importExaminees: 'Import examinees (.csv or .xlsx: Login, Name, Class)',
    import: 'Import', searchExaminees: 'Search login, name or class', photo: 'Photo',
    loginName: 'Login', name: 'Name', class: 'Class', removePhoto: 'Remove photo',
    previous: 'Previous', next: 'Next', pageOf: 'page %1 of %2', found: '%1 found',
    explanation: 'Explanation', noMediaName: 'file %1', duration: 'duration %1',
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
    weak: 'The new password was not accepted:', students: 'Log in to see the examinees.',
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
    loginHint: 'Teachers log in with the user name and password of the uploader; the administrator with his own.',
    loggedInAs: '%1 (%2)', teacherRole: 'teacher', ownSpace: 'Your space: used of quota',
    'err-rights': 'Only the administrator can do this.',
    papers: 'Papers', newPaper: 'New paper', newPaperTitle: 'New paper', paperTitle: 'Title',
    state: 'State', points: 'Points', timeLimit: 'Time limit', window: 'Window', classes: 'Classes',
    attemptsHandedIn: 'Started / handed in', edit: 'Edit', open: 'Open', noPapers: 'No papers yet.',
    minutes: '%1 min', noLimit: 'none', from: 'from %1', until: 'until %1', always: 'always',
    'state-draft': 'draft', 'state-published': 'published', 'state-closed': 'closed',
    'kind-single': 'Single choice', 'kind-multiple': 'Multiple choice', 'kind-truefalse': 'True/false',
    'kind-fill': 'Fill in the blank', 'kind-short': 'Short answer', 'kind-spoken': 'Spoken answer',
    'kind-': 'Unknown type', allKinds: 'All types',
    backToPapers: 'Back to the papers', timeLimitMin: 'Time limit (minutes, 0: none)',
    opensAt: 'Opens at', closesAt: 'Closes at', playLimit: 'Plays of each media file (0: no limit)',
    shuffleQuestions: 'Shuffle the questions', shuffleOptions: 'Shuffle the options',
    partialCredit: 'Partial credit for multiple choice', caseSensitive: 'Blanks are case-sensitive',
    paperClasses: 'Classes that may sit it', noClasses: 'No examinees imported yet.',
    pickedQuestions: 'Questions', keyCheck: 'Answer key', keyOk: 'fits', noPicks: 'No questions picked yet.',
    draws: 'Drawn at random for each examinee', drawCount: 'How many', pointsEach: 'Points each',
    inBank: 'In the bank', addDraw: 'Add a draw', noDraws: 'No draws.',
    up: 'Up', down: 'Down', picked: 'picked',
    total: 'Total: %1 questions, %2 points.',
    problemsFound: 'Before it can be published, %1 thing(s) must be mended (a question whose answer key does not fit its type: mend it in the template and import it again, or take it out):',
    publish: 'Publish', closePaper: 'Close', backToDraft: 'Back to draft',
    askPublish: 'Publish "%1"? Its questions are copied now: later changes of the bank do not change it, and only a paper without attempts goes back to draft.',
    askClose: 'Close "%1"? Examinees can no longer start it; open attempts end.',
    askDraft: 'Take "%1" back to draft? It is no longer open to examinees.',
    askDeletePaper: 'Delete the paper "%1"?', published: 'Published.', savedPaper: 'Saved.',
    bank: 'Question bank', accessCodes: 'Access codes',
    codesNote: "Each examinee of the paper's classes logs in with his login and a code of his own. The server keeps no readable copy: a code is shown once, here; print or download it now.",
    codesNew: 'Codes for examinees without one', codesAll: 'New codes for everybody',
    askCodesAll: 'Make new codes for every examinee of "%1"? The codes given out so far stop working.',
    codeOne: 'New code for one examinee (login):', codeOneButton: 'New code',
    askCodeOne: 'Make a new code for %1? The old one stops working.',
    noSuchExaminee: 'There is no examinee with the login %1.',
    codesOnce: 'These codes are shown only now.', codesMade: '%1 code(s) made.',
    noNewCodes: 'Every examinee of these classes has a code already.',
    printView: 'Print view', downloadCsv: 'Download CSV', code: 'Code', print: 'Print', back: 'Back',
    slipAddress: 'Address', results: 'Results', refresh: 'Refresh', score: 'Score',
    answered: 'Answered', startedAt: 'Started', closedAt: 'Ended', noAttempts: 'Nobody has started yet.',
    toGrade: 'to grade', attemptCount: '%1 attempt(s)',
    'attempt-open': 'sitting', 'attempt-submitted': 'handed in', 'attempt-expired': 'time up',
    'attempt-ended': 'ended',
    slipHead: 'Admission slip', slipWindow: 'Time', slipLimit: '%1 minutes', noPhoto: 'no photo',
    slipsNote: "Each slip holds its examinee's code; the server keeps no readable copy. To print again later, make new codes: the old ones then stop working.",
    csvPaper: 'paper', csvOpens: 'opens', csvCloses: 'closes', csvLimit: 'time limit (min)',
    invigilate: 'Invigilate', backToPaper: 'Back to the paper', extendAll: 'More time for all',
    allClasses: 'All classes', allStates: 'All', roomLog: 'Invigilation log', when: 'When', by: 'By',
    action: 'Action', forWhom: 'For', detail: 'Detail', everybody: 'everybody', noEntries: 'Nothing yet.',
    live: 'Live, updated %1', reconnecting: 'No connection to the server; trying again…',
    noSeats: 'No examinee in this view.',
    'seat-notstarted': 'Not started', 'seat-inprogress': 'In progress', 'seat-lost': 'Connection lost',
    'seat-handedin': 'Handed in', 'seat-timeup': 'Time up', 'seat-ended': 'Ended',
    progress: 'Answered %1 of %2', timeLeft: '%1 left', noDeadline: 'no time limit',
    lostSince: 'Connection lost since %1', handedInAt: 'Handed in at %1', timeUpAt: 'Time up at %1',
    endedAt: 'Ended at %1', extendedBy: '%1 min more',
    moreTime: 'More time', otherComputer: 'Other computer', endNow: 'End now', reopen: 'Reopen',
    askExtend: 'How many more minutes for %1?',
    askExtendAll: 'How many more minutes for everybody sitting "%1" now? Examinees who start later get the full time anyway.',
    askResume: 'Let %1 continue on another computer? The page on the old computer stops saving at once; %1 then logs in on the new one with the same code and goes on where he was.',
    askEnd: 'End the attempt of %1 now? It is closed and graded as it stands.',
    askReopen: 'Reopen the attempt of %1, which ended at %2? How many minutes from now should it have?',
    badMinutes: 'Give a whole number of minutes from 1 to 1440.',
    extended: 'More time given to %1 attempt(s).', endedNow: 'The attempt of %1 has ended.',
    reopened: 'The attempt of %1 is open again until %2.',
    resumed: 'The old page of %1 has stopped; %1 can log in on the other computer now.',
    resumedNone: 'No page of %1 was open; %1 can log in on any computer.',
    'log-extend': 'More time', 'log-end': 'Ended', 'log-reopen': 'Reopened', 'log-resume': 'Other computer',
    logExtend: '+%1 min', logUntil: 'until %1', logOldPage: 'the old page stopped', logNoPage: 'no page was open',
    'err-closed': 'This attempt is closed; reopen it to give time again.',
    'err-open': 'This attempt is still open; give it more time instead.',
    'err-released': 'The results are released; the attempts stay closed.',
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
    uploadRight: '允许上传', quotaMb: '配额 (M)', usedMb: '已用', addTeacher: '添加教师',
    add: '添加', save: '保存', resetPassword: '重设密码', remove: '删除',
    search: '题目中的词，如：听力 或 listening', searchButton: '搜索', teacher: '教师', text: '试题', type: '题型',
    answer: '答案', media: '媒体', delete: '删除',
    importExaminees: '导入考生（.csv 或 .xlsx：登录名、姓名、班级）', import: '导入',
    searchExaminees: '搜索登录名、姓名或班级', photo: '照片', loginName: '登录名', name: '姓名',
    class: '班级', removePhoto: '删除照片', previous: '上一页', next: '下一页',
    pageOf: '第 %1 页，共 %2 页', found: '共 %1 条', admin: '管理员', saved: '已保存。',
    explanation: '解析', noMediaName: '文件 %1', duration: '时长 %1',
    differ: '两次输入的新密码不同。', askNewPassword: '%1 的新密码（至少 8 个字符）：',
    askKeep: '删除 %1。保留这位教师的试题（归管理员所有）吗？\n确定：保留。取消：再选择是否删除试题。',
    askDelete: '删除 %2 的 %1 道试题及其媒体文件吗？取消则什么也不删除。',
    removedKeep: '已删除 %1；%2 道试题保留给管理员。',
    removedDelete: '已删除 %1 及其试题，删除了 %2 个媒体文件。',
    askDeleteQuestion: '删除第 %1 题及其媒体文件吗？', askRemovePhoto: '删除 %1 的照片吗？',
    imported: '新增 %1，修改 %2，未变 %3。', wrong: '用户名或密码错误。',
    expired: '表单已过期，请重试。', wait: '密码错误次数过多，请 %1 秒后再试。',
    weak: '新密码未被接受：', students: '请登录以查看考生。',
    sessionEnded: '会话已结束，请重新登录。',
    'err-csrf': '表单已过期，请刷新页面。', 'err-change-password': '请先更换初始密码。',
    'err-not-found': '该项已不存在。', 'err-wrong': '当前密码错误。',
    unfinishedImports: '未完成的导入', unfinishedNote: '未完成导入的媒体文件在导入结束前计入教师的配额；长时间无人操作的导入会自动结束。',
    filesArrived: '已到文件', sizeCharged: '大小', lastActivity: '最后操作', endsIn: '结束于',
    discard: '放弃', hours: '%1 小时后', noImports: '无。',
    askDiscard: '放弃 %1 未完成的导入（%2 道试题）吗？其 %3 个文件（%4）将被删除，不再计入配额。',
    discarded: '已放弃该导入，释放了 %1。',
    loginHint: '教师使用上传工具的用户名和密码登录；管理员使用自己的账号。',
    loggedInAs: '%1（%2）', teacherRole: '教师', ownSpace: '我的空间：已用 / 配额',
    'err-rights': '只有管理员可以这样做。',
    papers: '试卷', newPaper: '新建试卷', newPaperTitle: '新试卷', paperTitle: '标题',
    state: '状态', points: '分值', timeLimit: '时限', window: '开放时间', classes: '班级',
    attemptsHandedIn: '已开始 / 已交卷', edit: '编辑', open: '打开', noPapers: '还没有试卷。',
    minutes: '%1 分钟', noLimit: '不限', from: '%1 起', until: '至 %1', always: '不限',
    'state-draft': '草稿', 'state-published': '已发布', 'state-closed': '已关闭',
    'kind-single': '单选', 'kind-multiple': '多选', 'kind-truefalse': '判断',
    'kind-fill': '填空', 'kind-short': '问答', 'kind-spoken': '口语',
    'kind-': '未知题型', allKinds: '全部题型',
    backToPapers: '返回试卷列表', timeLimitMin: '时限（分钟，0 为不限）',
    opensAt: '开始时间', closesAt: '结束时间', playLimit: '每个媒体文件的播放次数（0 为不限）',
    shuffleQuestions: '打乱题目顺序', shuffleOptions: '打乱选项顺序',
    partialCredit: '多选题按比例给分', caseSensitive: '填空题区分大小写',
    paperClasses: '可参加考试的班级', noClasses: '还没有导入考生。',
    pickedQuestions: '试题', keyCheck: '答案', keyOk: '正确', noPicks: '还没有选题。',
    draws: '为每位考生随机抽题', drawCount: '题数', pointsEach: '每题分值',
    inBank: '题库中', addDraw: '添加抽题', noDraws: '无。',
    up: '上移', down: '下移', picked: '已选',
    total: '共 %1 道题，%2 分。',
    problemsFound: '发布前须先解决 %1 个问题（答案与题型不符的试题：请在模板中改正后重新导入，或将其移出试卷）：',
    publish: '发布', closePaper: '关闭', backToDraft: '退回草稿',
    askPublish: '发布“%1”吗？试题将在此刻复制：之后题库的修改不会影响它；只有没有考生作答的试卷才能退回草稿。',
    askClose: '关闭“%1”吗？考生将不能再开始考试；正在进行的作答将结束。',
    askDraft: '将“%1”退回草稿吗？考生将不能再打开它。',
    askDeletePaper: '删除试卷“%1”吗？', published: '已发布。', savedPaper: '已保存。',
    bank: '题库', accessCodes: '考试码',
    codesNote: '试卷所属班级的每位考生使用自己的登录名和一个专属考试码登录。服务器不保存可读的考试码：考试码只在这里显示一次，请立即打印或下载。',
    codesNew: '为还没有考试码的考生生成', codesAll: '为所有考生重新生成',
    askCodesAll: '为“%1”的所有考生重新生成考试码吗？已发出的考试码将失效。',
    codeOne: '为一位考生重新生成（登录名）：', codeOneButton: '重新生成',
    askCodeOne: '为 %1 重新生成考试码吗？旧的考试码将失效。',
    noSuchExaminee: '没有登录名为 %1 的考生。',
    codesOnce: '这些考试码只显示这一次。', codesMade: '已生成 %1 个考试码。',
    noNewCodes: '这些班级的每位考生都已有考试码。',
    printView: '打印视图', downloadCsv: '下载 CSV', code: '考试码', print: '打印', back: '返回',
    slipAddress: '地址', results: '成绩', refresh: '刷新', score: '得分',
    answered: '已答', startedAt: '开始', closedAt: '结束', noAttempts: '还没有考生开始。',
    toGrade: '待评分', attemptCount: '%1 份作答',
    'attempt-open': '作答中', 'attempt-submitted': '已交卷', 'attempt-expired': '时间到',
    'attempt-ended': '已结束',
    slipHead: '准考证', slipWindow: '时间', slipLimit: '%1 分钟', noPhoto: '无照片',
    slipsNote: '每张准考证上有该考生的考试码；服务器不保存可读的考试码。以后如需再次打印，请重新生成考试码：旧的考试码随之失效。',
    csvPaper: '试卷', csvOpens: '开始', csvCloses: '结束', csvLimit: '时限（分钟）',
    invigilate: '监考', backToPaper: '返回试卷', extendAll: '全体延长时间',
    allClasses: '全部班级', allStates: '全部', roomLog: '监考记录', when: '时间', by: '操作人',
    action: '操作', forWhom: '对象', detail: '详情', everybody: '全体', noEntries: '暂无。',
    live: '实时，更新于 %1', reconnecting: '与服务器的连接中断，正在重试…',
    noSeats: '此视图中没有考生。',
    'seat-notstarted': '未开始', 'seat-inprogress': '作答中', 'seat-lost': '连接中断',
    'seat-handedin': '已交卷', 'seat-timeup': '时间到', 'seat-ended': '已结束',
    progress: '已答 %1/%2', timeLeft: '剩余 %1', noDeadline: '不限时',
    lostSince: '自 %1 起连接中断', handedInAt: '%1 交卷', timeUpAt: '%1 时间到',
    endedAt: '%1 结束', extendedBy: '延长 %1 分钟',
    moreTime: '延长时间', otherComputer: '换机', endNow: '立即结束', reopen: '重新开放',
    askExtend: '为 %1 延长多少分钟？',
    askExtendAll: '为正在参加“%1”的全体考生延长多少分钟？之后才开始的考生本来就有完整的时间。',
    askResume: '让 %1 换到另一台计算机继续吗？旧计算机上的页面将立即停止保存；%1 用同一个考试码在新计算机上登录后继续作答。',
    askEnd: '立即结束 %1 的作答吗？作答将按现状关闭并评分。',
    askReopen: '重新开放 %1 于 %2 结束的作答吗？从现在起给多少分钟？',
    badMinutes: '请输入 1 到 1440 之间的整数分钟。',
    extended: '已为 %1 份作答延长时间。', endedNow: '%1 的作答已结束。',
    reopened: '%1 的作答已重新开放，至 %2。',
    resumed: '%1 的旧页面已停止；%1 现在可以在另一台计算机上登录。',
    resumedNone: '%1 没有打开的页面；%1 可以在任意计算机上登录。',
    'log-extend': '延长时间', 'log-end': '结束', 'log-reopen': '重新开放', 'log-resume': '换机',
    logExtend: '+%1 分钟', logUntil: '至 %1', logOldPage: '旧页面已停止', logNoPage: '没有打开的页面',
    'err-closed': '这份作答已关闭；请重新开放后再延长时间。',
    'err-open': '这份作答仍在进行；请改为延长时间。',
    'err-released': '成绩已发布；作答保持关闭。',
  },
};

const state = { lang: 'en', questionPage: 1, questionSearch: '', questionBefore: null, lists: [] };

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
  showWho();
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
// Sizes as the uploader writes them: 1K = 1024 bytes, one decimal, the unit's letter ("200.2M").
function size(bytes) {
  const n = Number(bytes) || 0;
  for (const [unit, letter] of [[2 ** 40, 'T'], [2 ** 30, 'G'], [2 ** 20, 'M'], [2 ** 10, 'K']])
    if (n >= unit) return (n / unit).toFixed(1) + letter;
  return Math.round(n) + 'B';
}
// A total the server counted up to its limit: "10,000+" beyond it.
const totalText = data => Number(data.total).toLocaleString('en') + (data.totalCapped ? '+' : '');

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
  if (!res.ok) {
    const e = new Error(known || body.message || (res.status === 503 && body.error) || res.statusText);
    e.body = body;
    throw e;
  }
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

const isTeacher = () => document.body.dataset.role === 'teacher';

// ---- overview

async function showOverview() {
  const o = await call('dashboard.overview');
  const set = (id, v) => { document.getElementById(id).textContent = v; };
  set('ov-teachers', o.teachers);
  set('ov-questions', o.questions);
  set('ov-media', o.media + ' (' + size(o.mediaBytes) + ')');
  set('ov-examinees', o.examinees);
  set('ov-photos', o.photos + ' (' + size(o.photoBytes) + ')');
  if (o.quota !== undefined) set('ov-space', size(o.used) + ' / ' + size(o.quota));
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
      el('td', {}, quota), el('td', { text: size(u.used) }), el('td', { text: u.questions }), actions);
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
      await (isTeacher() ? showImports() : showTeachers());
    }) }))));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '7', text: t('noImports') })));
  document.getElementById('import-rows').replaceChildren(...rows);
}

// ---- questions

const clock = seconds => {
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
};

// A media file in the element that plays or shows it, with its name, its length once the
// element has read it, and its size.
function mediaElement(m, i) {
  const src = BASE + 'dashboard.media&id=' + encodeURIComponent(m.id);
  const mime = m.mime || '';
  const kind = mime.startsWith('audio/') ? 'audio' : mime.startsWith('video/') ? 'video'
    : mime.startsWith('image/') ? 'img' : '';
  const name = String(m.name || '').split(/[\\/]/).pop() || t('noMediaName', i + 1);
  const facts = el('span', { class: 'media-facts', text: size(m.size) });
  const box = el('div', { class: 'media-item', 'data-media': m.id, 'data-kind': kind || 'file' },
    el('div', { class: 'media-name', text: name, title: mime }));
  if (kind === 'img') box.append(el('img', { src, alt: name }));
  else if (kind) {
    const player = el(kind, { src, controls: '', preload: 'metadata' });
    player.addEventListener('loadedmetadata', () => {
      if (Number.isFinite(player.duration))
        facts.textContent = t('duration', clock(player.duration)) + ' · ' + size(m.size);
    });
    box.append(player);
  } else box.append(el('a', { href: src, text: mime || name }));
  box.append(facts);
  return box;
}

// Previous and next; `more` (when given) says whether a next page exists beyond the counted one.
function pager(box, page, pages, go, more, capped) {
  const hasNext = more === undefined ? page < pages : more;
  box.replaceChildren(
    el('button', { type: 'button', text: t('previous'), ...(page <= 1 ? { disabled: '' } : {}), onclick: () => go(page - 1, -1) }),
    el('span', { text: ' ' + t('pageOf', page, Math.max(pages, 1) + (capped ? '+' : '')) + ' ' }),
    el('button', { type: 'button', text: t('next'), ...(hasNext ? {} : { disabled: '' }), onclick: () => go(page + 1, 1) }));
}

// The question as a teacher reads it: the title, its options, the explanation.
function questionText(q) {
  const cell = el('td', { class: 'qtext' }, el('div', { class: 'qtitle', text: q.title }));
  if ((q.options || []).length)
    cell.append(el('ol', { class: 'options' }, ...q.options.map(o => el('li', { 'data-letter': o.letter || '' },
      ...(o.letter ? [el('span', { class: 'letter', text: o.letter + '.' }), ' '] : []), o.text || ''))));
  if (q.analysis)
    cell.append(el('div', { class: 'analysis' }, el('span', { class: 'label', text: t('explanation') + ': ' }), q.analysis));
  return cell;
}

async function showQuestions() {
  const params = { page: state.questionPage, size: 20, q: state.questionSearch };
  // The next page goes on from the last id shown, which the index finds at once.
  if (state.questionBefore) params.before = state.questionBefore;
  const asked = state.questionAsked = (state.questionAsked || 0) + 1;
  const data = await call('dashboard.questions', params);
  if (asked !== state.questionAsked) return; // a later list is on its way
  const rows = data.questions.map(q => el('tr', { 'data-id': q.id, 'data-kind': q.kind || '' },
    el('td', { text: q.id }), el('td', { class: 'admin-only', text: q.teacher }), questionText(q),
    el('td', { text: q.type, title: kindName(q.kind) }), el('td', { class: 'key', text: q.answer }),
    el('td', { class: 'media' }, ...q.media.map(mediaElement)),
    el('td', {}, el('button', { type: 'button', class: 'danger', text: t('delete'), onclick: () => guarded(async () => {
      if (!confirm(t('askDeleteQuestion', q.id))) return;
      await post('dashboard.questiondelete', { id: q.id });
      state.questionBefore = null;
      await showQuestions();
    }) }))));
  document.getElementById('question-rows').replaceChildren(...rows);
  document.getElementById('question-count').textContent = t('found', totalText(data));
  pager(document.getElementById('question-pager'), data.page, Math.ceil(data.total / data.size),
    (p, step) => {
      state.questionBefore = step > 0 ? data.next : null;
      state.questionPage = p;
      guarded(showQuestions);
    }, data.next !== null && data.next !== undefined, data.totalCapped);
}

// ---- examinees (the dashboard's tab and students.html share this list)

function examineeList(box, editable) {
  box.replaceChildren(document.getElementById('examinee-list-template').content.cloneNode(true));
  applyTexts(box);
  const list = { page: 1, q: '', box, editable };
  list.show = async () => {
    const asked = list.asked = (list.asked || 0) + 1;
    const data = await call('dashboard.examinees', { page: list.page, size: 50, q: list.q });
    if (asked !== list.asked) return; // a later list is on its way
    const rows = data.examinees.map(e => {
      const photo = e.photo
        ? el('img', { src: BASE + 'dashboard.photo&id=' + e.id, alt: e.login, class: 'photo' })
        : el('span', { text: '-' });
      const actions = el('td');
      if (editable && e.photo && e.removable)
        actions.append(el('button', { type: 'button', class: 'danger', text: t('removePhoto'), onclick: () => guarded(async () => {
          if (!confirm(t('askRemovePhoto', e.login))) return;
          await post('dashboard.photoremove', { id: e.id });
          await list.show();
        }) }));
      return el('tr', { 'data-login': e.login }, el('td', {}, photo), el('td', { text: e.login }),
        el('td', { text: e.name }), el('td', { text: e.className }), actions);
    });
    box.querySelector('.examinee-rows').replaceChildren(...rows);
    box.querySelector('.examinee-count').textContent = t('found', totalText(data));
    pager(box.querySelector('.examinee-pager'), data.page, Math.ceil(data.total / data.size),
      p => { list.page = p; guarded(list.show); },
      data.totalCapped ? data.examinees.length === data.size : undefined, data.totalCapped);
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

// ---- papers

// The paper in the editor; `saves` counts its saves, `problems` the last save's answer.
const paper = { id: 0, data: null, picks: [], draws: [], kinds: [], codes: [], csvUrl: '',
  bank: { page: 1, q: '', kind: '' }, saves: 0, problems: [] };

const pad2 = n => String(n).padStart(2, '0');
// Milliseconds since 1970 as a datetime-local value of this computer's time zone, and back.
function localInput(ms) {
  if (ms === null || ms === undefined || ms === '') return '';
  const d = new Date(Number(ms));
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + 'T' +
    pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}
function inputMs(value) {
  if (!value) return '';
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? String(ms) : '';
}
const when = ms => (ms === null || ms === undefined ? '-' : localInput(ms).replace('T', ' '));
const pts = p => String(Math.round(Number(p || 0) * 1000) / 1000);
const kindName = k => t('kind-' + (k || ''));

function windowText(p) {
  if (p.opensAt == null && p.closesAt == null) return t('always');
  if (p.closesAt == null) return t('from', when(p.opensAt));
  if (p.opensAt == null) return t('until', when(p.closesAt));
  return when(p.opensAt) + ' – ' + when(p.closesAt);
}

function showPaperPart(editor) {
  document.getElementById('paper-list-box').hidden = editor;
  document.getElementById('paper-editor').hidden = !editor;
}

async function showPapers() {
  showPaperPart(false);
  forgetCodes();
  say('');
  const data = await call('dashboard.papers');
  const rows = data.papers.map(p => el('tr', { 'data-id': p.id, 'data-state': p.state },
    el('td', { class: 'qtext', text: p.title }), el('td', { class: 'state', text: t('state-' + p.state) }),
    el('td', { class: 'admin-only', text: p.owner }), el('td', { text: p.questionCount }),
    el('td', { text: pts(p.maxPoints) }),
    el('td', { text: p.timeLimitS ? t('minutes', Math.round(p.timeLimitS / 60)) : t('noLimit') }),
    el('td', { text: windowText(p) }), el('td', { text: (p.classes || []).join(', ') }),
    el('td', { text: p.attempts + ' / ' + p.handedIn }),
    el('td', {},
      el('button', { type: 'button', class: 'open', text: p.state === 'draft' ? t('edit') : t('open'),
        onclick: () => guarded(() => openPaper(p.id)) }),
      ...(p.state === 'draft' ? [] : [el('button', { type: 'button', class: 'room', text: t('invigilate'),
        onclick: () => guarded(() => openRoom(p.id)) })]),
      ...(p.attempts ? [] : [el('button', { type: 'button', class: 'danger', text: t('delete'),
        onclick: () => guarded(() => deletePaper(p.id, p.title)) })]))));
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '10', text: t('noPapers') })));
  document.getElementById('paper-rows').replaceChildren(...rows);
}

async function newPaper() {
  const r = await post('dashboard.papersave', { id: '0', title: t('newPaperTitle'), timeLimitMin: '0',
    opensAt: '', closesAt: '', playLimit: '0', shuffleQuestions: '0', shuffleOptions: '0',
    partialCredit: '0', caseSensitive: '0', classes: '', picks: '[]', draws: '[]' });
  await openPaper(r.id);
}

async function deletePaper(id, title) {
  if (!confirm(t('askDeletePaper', title))) return;
  await post('dashboard.paperdelete', { id });
  await showPapers();
}

async function openPaper(id) {
  if (paper.id !== id) forgetCodes();
  const data = await call('dashboard.paper', { id });
  paper.id = id;
  paper.data = data.paper;
  paper.picks = data.paper.picks.map(q => ({ ...q }));
  paper.draws = data.paper.draws.map(d => ({ ...d }));
  paper.kinds = data.kinds && data.kinds.length ? data.kinds
    : ['single', 'multiple', 'truefalse', 'fill', 'short', 'spoken'];
  const p = data.paper;
  const f = document.getElementById('paper-form');
  f.elements.title.value = p.title;
  f.elements.timeLimitMin.value = Math.round((p.timeLimitS || 0) / 60);
  f.elements.opensAt.value = localInput(p.opensAt);
  f.elements.closesAt.value = localInput(p.closesAt);
  f.elements.playLimit.value = p.playLimit || 0;
  for (const k of ['shuffleQuestions', 'shuffleOptions', 'partialCredit', 'caseSensitive']) f.elements[k].checked = !!p[k];
  const classes = [...new Set([...(data.classes || []), ...(p.classes || [])])].sort();
  const box = document.getElementById('paper-classes');
  box.replaceChildren(...classes.map(c => {
    const cb = el('input', { type: 'checkbox', value: c });
    cb.checked = (p.classes || []).includes(c);
    return el('label', { class: 'class-choice' }, cb, ' ', el('span', { text: c }));
  }));
  if (!classes.length) box.append(el('span', { text: t('noClasses') }));
  document.getElementById('paper-heading').textContent = p.title;
  const st = document.getElementById('paper-state');
  st.textContent = t('state-' + p.state);
  st.dataset.state = p.state;
  const draft = p.state === 'draft';
  f.querySelectorAll('input, select, button').forEach(i => { i.disabled = !draft; });
  document.getElementById('paper-save').hidden = !draft;
  document.getElementById('draw-add').hidden = !draft;
  document.getElementById('paper-bank').hidden = !draft;
  document.getElementById('paper-publish').hidden = !draft;
  document.getElementById('paper-close').hidden = p.state !== 'published';
  document.getElementById('paper-draft').hidden = draft;
  document.getElementById('paper-room').hidden = draft;
  document.getElementById('paper-results').hidden = draft;
  const kindSelect = document.getElementById('bank-kind');
  kindSelect.replaceChildren(el('option', { value: '', text: t('allKinds') }),
    ...paper.kinds.map(k => el('option', { value: k, text: kindName(k) })));
  kindSelect.value = paper.bank.kind;
  showPaperPart(true);
  renderPicks();
  renderDraws();
  showProblems(currentProblems());
  if (draft) await showBank();
  else await showResults();
}

// What keeps the paper from being published: [{questionId, message}] (questionId null for a
// draw or the whole paper), as the server words it.
function showProblems(list) {
  const box = document.getElementById('paper-problems');
  box.replaceChildren();
  if (!list.length) return;
  box.append(el('div', { text: t('problemsFound', list.length) }),
    ...list.map(p => el('div', { class: 'flag', text: '⚠ ' + (p.questionId ? '#' + p.questionId + ': ' : '') + p.message })));
}

function currentProblems() {
  return [...paper.picks.filter(q => q.problem).map(q => ({ questionId: q.questionId, message: q.problem })),
    ...paper.draws.filter(d => d.problem).map(d => ({ questionId: null, message: d.problem }))];
}

function editable() {
  return paper.data && paper.data.state === 'draft';
}

function renderTotal() {
  let count = paper.picks.length, sum = 0;
  paper.picks.forEach(q => { sum += Number(q.points) || 0; });
  paper.draws.forEach(d => { count += Number(d.count) || 0; sum += (Number(d.count) || 0) * (Number(d.points) || 0); });
  document.getElementById('paper-total').textContent = t('total', count, pts(sum));
}

function numberInput(value, onchange, attrs) {
  const i = el('input', { type: 'number', min: '0', step: 'any', value: String(value), ...(attrs || {}) });
  i.disabled = !editable();
  i.addEventListener('input', () => { onchange(i.value); renderTotal(); });
  return i;
}

function smallButton(text, onclick, disabled) {
  const b = el('button', { type: 'button', text, onclick });
  b.disabled = !editable() || !!disabled;
  return b;
}

function renderPicks() {
  const n = paper.picks.length;
  const rows = paper.picks.map((q, i) => {
    const move = (to) => () => {
      const [it] = paper.picks.splice(i, 1);
      paper.picks.splice(to, 0, it);
      renderPicks();
    };
    return el('tr', { 'data-question': q.questionId, class: q.problem ? 'problem' : '' },
      el('td', { text: i + 1 }), el('td', { class: 'qtext', text: q.title }),
      el('td', { text: kindName(q.kind), title: q.type || '' }),
      el('td', {}, numberInput(q.points, v => { q.points = v; }, { class: 'points' })),
      el('td', { class: 'key' }, q.problem ? el('span', { class: 'flag', text: '⚠ ' + q.problem })
        : el('span', { class: 'ok', text: t('keyOk') })),
      el('td', { class: 'actions' }, smallButton(t('up'), move(i - 1), i === 0), smallButton(t('down'), move(i + 1), i === n - 1),
        smallButton(t('remove'), () => { paper.picks.splice(i, 1); renderPicks(); showBankMarks(); showProblems(currentProblems()); })));
  });
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '6', text: t('noPicks') })));
  document.getElementById('pick-rows').replaceChildren(...rows);
  renderTotal();
}

function renderDraws() {
  const rows = paper.draws.map((d, i) => {
    const kind = el('select', { class: 'kind' }, ...paper.kinds.map(k => el('option', { value: k, text: kindName(k) })));
    kind.value = d.kind;
    kind.disabled = !editable();
    kind.addEventListener('change', () => { d.kind = kind.value; d.available = undefined; d.problem = null; renderDraws(); });
    return el('tr', { 'data-draw': i },
      el('td', {}, kind),
      el('td', {}, numberInput(d.count, v => { d.count = v; }, { class: 'count', min: '1', step: '1' })),
      el('td', {}, numberInput(d.points, v => { d.points = v; }, { class: 'points' })),
      el('td', { class: 'available', text: d.available === undefined || d.available === null ? '-' : d.available },
        ...(d.problem ? [' ', el('span', { class: 'flag', title: d.problem, text: '⚠' })] : [])),
      el('td', {}, smallButton(t('remove'), () => { paper.draws.splice(i, 1); renderDraws(); })));
  });
  if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '5', text: t('noDraws') })));
  document.getElementById('draw-rows').replaceChildren(...rows);
  renderTotal();
}

function paperFields() {
  const f = document.getElementById('paper-form');
  const flag = name => (f.elements[name].checked ? '1' : '0');
  const classes = [...document.querySelectorAll('#paper-classes input:checked')].map(c => c.value);
  return {
    id: String(paper.id), title: f.elements.title.value,
    timeLimitMin: String(Math.max(0, Math.round(Number(f.elements.timeLimitMin.value) || 0))),
    opensAt: inputMs(f.elements.opensAt.value), closesAt: inputMs(f.elements.closesAt.value),
    playLimit: String(Math.max(0, Math.round(Number(f.elements.playLimit.value) || 0))),
    shuffleQuestions: flag('shuffleQuestions'), shuffleOptions: flag('shuffleOptions'),
    partialCredit: flag('partialCredit'), caseSensitive: flag('caseSensitive'),
    classes: classes.join('\n'),
    picks: JSON.stringify(paper.picks.map(q => ({ questionId: q.questionId, points: Number(q.points) || 0 }))),
    draws: JSON.stringify(paper.draws.map(d => ({ kind: d.kind, count: Math.round(Number(d.count) || 0), points: Number(d.points) || 0 }))),
  };
}

async function savePaper() {
  const r = await post('dashboard.papersave', paperFields());
  await openPaper(r.id);
  paper.saves = (paper.saves || 0) + 1;
  paper.problems = r.problems || [];
  return r;
}

async function setPaperState(to, question) {
  if (question && !confirm(t(question, paper.data.title))) return;
  try {
    await post('dashboard.paperstate', { id: String(paper.id), state: to });
  } catch (e) {
    await openPaper(paper.id);
    const problems = (e.body && e.body.problems) || [];
    if (problems.length) showProblems(problems);
    throw e;
  }
  await openPaper(paper.id);
  if (to === 'published') say(t('published'));
}

async function publishPaper() {
  if (!confirm(t('askPublish', document.getElementById('paper-form').elements.title.value))) return;
  const saved = await savePaper();
  if (saved.problems && saved.problems.length) {
    showProblems(saved.problems);
    say(t('problemsFound', saved.problems.length), true);
    return;
  }
  await setPaperState('published', null);
}

// Options as the bank sends them (lines, or letters with texts), one line each.
function optionLines(options) {
  if (!Array.isArray(options)) return [];
  return options.map(o => (o && typeof o === 'object' ? (o.letter ? o.letter + '. ' : '') + (o.text || '') : String(o)));
}

// The bank to pick from: the caller's questions (the administrator's: all).
async function showBank() {
  const b = paper.bank;
  const data = await call('dashboard.bank', { q: b.q, kind: b.kind, page: b.page });
  // A search asked later may have answered first: only the latest one is shown.
  if (paper.bank !== b) return;
  const rows = data.questions.map(q => el('tr', { 'data-id': q.id, class: q.problem ? 'problem' : '' },
    el('td', { text: q.id }), el('td', { class: 'qtext', text: q.title }),
    el('td', { text: kindName(q.kind), title: q.type || '' }),
    el('td', { class: 'qtext', text: optionLines(q.options).map(o => o + '\n').join('') + '→ ' + (q.answer || '') }),
    el('td', { text: (q.media || []).map(m => m.mime).join(', ') }),
    el('td', { class: 'key' }, q.problem ? el('span', { class: 'flag', text: '⚠ ' + q.problem }) : el('span', { class: 'ok', text: t('keyOk') })),
    el('td', {}, el('button', { type: 'button', class: 'pick', text: t('add'), onclick: () => {
      if (paper.picks.some(p => p.questionId === q.id)) return;
      paper.picks.push({ questionId: q.id, title: q.title, kind: q.kind, type: q.type, points: 1, problem: q.problem || null });
      renderPicks();
      showBankMarks();
      showProblems(currentProblems());
    } }))));
  document.getElementById('bank-rows').replaceChildren(...rows);
  document.getElementById('bank-count').textContent = t('found', totalText(data));
  const size = data.size || 20;
  pager(document.getElementById('bank-pager'), b.page, Math.ceil(data.total / size),
    p => { b.page = p; guarded(showBank); });
  showBankMarks();
}

function showBankMarks() {
  document.querySelectorAll('#bank-rows tr[data-id]').forEach(tr => {
    const taken = paper.picks.some(p => String(p.questionId) === tr.dataset.id);
    const b = tr.querySelector('button.pick');
    b.disabled = taken;
    b.textContent = taken ? t('picked') : t('add');
  });
}

// ---- access codes: shown once, from the answer that made them

function forgetCodes() {
  paper.codes = [];
  if (paper.csvUrl) URL.revokeObjectURL(paper.csvUrl);
  paper.csvUrl = '';
  document.getElementById('codes-shown').hidden = true;
  document.getElementById('code-rows').replaceChildren();
}

// A cell of the CSV: quoted, and never read as a formula by a spreadsheet.
function csvCell(v) {
  let s = String(v === null || v === undefined ? '' : v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return '"' + s.replace(/"/g, '""') + '"';
}

// The slips as a table: UTF-8 with a byte order mark, so that spreadsheet programs read Chinese.
function codesCsv(codes) {
  const p = paper.data || {};
  const lines = [['login', 'name', 'class', 'code', t('csvPaper'), t('csvOpens'), t('csvCloses'), t('csvLimit')].map(csvCell).join(',')];
  codes.forEach(c => lines.push([c.login, c.name, c.className, c.code, p.title, when(p.opensAt), when(p.closesAt),
    p.timeLimitS ? Math.round(p.timeLimitS / 60) : ''].map(csvCell).join(',')));
  return '\ufeff' + lines.join('\r\n') + '\r\n';
}

function showCodes(codes) {
  forgetCodes();
  paper.codes = codes;
  if (!codes.length) { say(t('noNewCodes')); return; }
  document.getElementById('code-rows').replaceChildren(...codes.map(c => el('tr', { 'data-login': c.login },
    el('td', { text: c.login }), el('td', { text: c.name }), el('td', { text: c.className }),
    el('td', { class: 'code', text: c.code }))));
  paper.csvUrl = URL.createObjectURL(new Blob([codesCsv(codes)], { type: 'text/csv;charset=utf-8' }));
  const a = document.getElementById('codes-csv');
  a.href = paper.csvUrl;
  a.download = 'codes-' + paper.id + '.csv';
  document.getElementById('codes-shown').hidden = false;
  say(t('codesMade', codes.length));
}

async function makeCodes(fields) {
  const r = await post('dashboard.papercodes', { id: String(paper.id), ...fields });
  showCodes(r.codes || []);
}

async function codeForOne(login) {
  login = String(login || '').trim();
  if (!login) return;
  const data = await call('dashboard.examinees', { q: login, size: 100 });
  const e = data.examinees.find(x => x.login === login);
  if (!e) { say(t('noSuchExaminee', login), true); return; }
  if (!confirm(t('askCodeOne', login))) return;
  await makeCodes({ examinee: String(e.id) });
}

function limitText(p) {
  return p.timeLimitS ? t('slipLimit', Math.round(p.timeLimitS / 60)) : t('noLimit');
}

// The examinee's photo, or a box that says there is none.
function photoBox(examineeId, hasPhoto, cls) {
  return hasPhoto
    ? el('img', { class: cls, src: BASE + 'dashboard.photo&id=' + encodeURIComponent(examineeId), alt: '' })
    : el('div', { class: cls + ' none', text: t('noPhoto') });
}

// Admission slips from the codes just made (they live in this page only): photo, name, class,
// login, code, the paper and its time.
function showSheet(on) {
  document.getElementById('view-app').hidden = on;
  document.getElementById('view-codes').hidden = !on;
  if (!on) return;
  const p = paper.data;
  const title = document.getElementById('paper-form').elements.title.value;
  document.getElementById('sheet-title').textContent = title;
  const address = location.origin + '/exam/';
  const line = (label, value, cls) => el('div', {}, el('span', { class: 'slip-label', text: t(label) + ': ' }),
    el('strong', { class: cls || '', text: value }));
  document.getElementById('sheet-slips').replaceChildren(...paper.codes.map(c => el('div', { class: 'slip', 'data-login': c.login },
    photoBox(c.examineeId, c.photo, 'slip-photo'),
    el('div', { class: 'slip-body' },
      el('div', { class: 'slip-head', text: t('slipHead') }),
      el('div', { class: 'slip-title', text: title }),
      el('div', { class: 'slip-window', text: t('slipWindow') + ': ' + windowText(p) + ' · ' + limitText(p) }),
      el('div', { class: 'slip-name', text: c.name }),
      line('class', c.className),
      line('loginName', c.login),
      line('code', c.code, 'code'),
      el('div', { class: 'slip-address' }, el('span', { class: 'slip-label', text: t('slipAddress') + ': ' }), el('span', { text: address }))))));
}

// ---- the exam room: one tile per examinee, kept up to date by a long poll

const ROOM_STATES = ['notstarted', 'inprogress', 'lost', 'handedin', 'timeup', 'ended'];
// `gen` tells the poll of the room shown now from one left behind; `tiles` keeps each
// examinee's tile (and its photo) between updates.
const room = { id: 0, open: false, gen: 0, version: '', data: null, at: 0, ctrl: null, tick: null,
  filter: { cls: '', state: '' }, tiles: new Map() };

const clockText = ms => { const d = new Date(Number(ms)); return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()); };
const roomNow = () => (room.data ? room.data.serverTime + (performance.now() - room.at) : Date.now());
const NO_DEADLINE = 253402300799000;

function durationText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
  return (h ? h + ':' + pad2(m) : String(m)) + ':' + pad2(s % 60);
}

function setLive(ok) {
  const live = document.getElementById('room-live');
  live.classList.toggle('down', !ok);
  live.textContent = ok ? t('live', clockText(roomNow())) : t('reconnecting');
}

const ROOM_PAUSE_MS = 750;

// One request at a time, each held by the server until something changes (at most ~20 s).
async function roomLoop(gen) {
  let failures = 0;
  while (room.open && room.gen === gen) {
    const ctrl = new AbortController();
    room.ctrl = ctrl;
    const limit = setTimeout(() => ctrl.abort(), 45000);
    try {
      const q = new URLSearchParams({ id: room.id, since: room.version }).toString();
      const res = await fetch(BASE + 'dashboard.room&' + q, { credentials: 'same-origin', signal: ctrl.signal });
      let body = {};
      try { body = await res.json(); } catch (e) { body = { message: res.statusText }; }
      if (room.gen !== gen) return;
      if (res.status === 401) {
        say(t('sessionEnded'), true);
        setTimeout(() => { location.href = BASE + 'dashboard.opn'; }, 1500);
        return;
      }
      if (!res.ok) throw new Error(body.message || res.statusText);
      room.at = performance.now();
      if (body.unchanged) room.data.serverTime = body.serverTime;
      else { room.data = body; room.version = body.version; renderRoom(); }
      setLive(true);
      failures = 0;
      // While examinees save, the room changes all the time: a short pause keeps each open
      // page from asking for the whole room again and again, and updates still come in time.
      if (!body.unchanged) await new Promise(r => setTimeout(r, ROOM_PAUSE_MS));
    } catch (e) {
      if (!room.open || room.gen !== gen) return;
      setLive(false);
      failures++;
      await new Promise(r => setTimeout(r, Math.min(5000, 500 * failures)));
    } finally {
      clearTimeout(limit);
    }
  }
}

function showRoomView(on) {
  document.getElementById('view-app').hidden = on;
  document.getElementById('view-room').hidden = !on;
}

async function openRoom(id) {
  closeRoom();
  room.id = id;
  room.open = true;
  room.gen++;
  room.version = '';
  room.data = null;
  room.tiles.clear();
  room.filter = { cls: '', state: '' };
  document.getElementById('room-tiles').replaceChildren();
  document.getElementById('room-log').replaceChildren();
  document.getElementById('room-title').textContent = '';
  document.getElementById('room-live').textContent = '';
  history.replaceState(null, '', '#room=' + id);
  say('');
  showRoomView(true);
  room.tick = setInterval(tickRoom, 1000);
  roomLoop(room.gen);
}

function closeRoom() {
  if (!room.open) return;
  room.open = false;
  room.gen++;
  if (room.ctrl) room.ctrl.abort();
  clearInterval(room.tick);
  showRoomView(false);
  history.replaceState(null, '', '#papers');
}

function seatDetail(s) {
  const box = el('span');
  if (s.state === 'inprogress' || s.state === 'lost') {
    box.append(t('progress', s.answered, s.total), ' · ');
    box.append(s.deadline >= NO_DEADLINE ? t('noDeadline') : el('span', { class: 'tile-left', text: t('timeLeft', durationText(s.deadline - roomNow())) }));
    if (s.state === 'lost') box.append(el('div', { class: 'tile-lost', text: t('lostSince', clockText(s.lostSince)) }));
  } else if (s.state === 'handedin') box.append(t('progress', s.answered, s.total), ' · ', t('handedInAt', clockText(s.closedAt)));
  else if (s.state === 'timeup') box.append(t('progress', s.answered, s.total), ' · ', t('timeUpAt', clockText(s.closedAt || s.deadline)));
  else if (s.state === 'ended') box.append(t('progress', s.answered, s.total), ' · ', t('endedAt', clockText(s.closedAt)));
  if (s.extensionS > 0) box.append(' · ', t('extendedBy', Math.round(s.extensionS / 60)));
  return box;
}

// Asks for a whole number of minutes; null when the question was cancelled.
function askMinutes(question, value) {
  const answer = prompt(question, value);
  if (answer === null) return null;
  const n = Number(String(answer).trim());
  if (!Number.isInteger(n) || n < 1 || n > 1440) { say(t('badMinutes'), true); return null; }
  return n;
}

function roomPost(task, fields) {
  return post(task, { id: String(room.id), ...fields });
}

function seatActions(s) {
  const who = s.name || s.login;
  const button = (label, cls, fn) => el('button', { type: 'button', class: cls, text: t(label), onclick: () => guarded(fn) });
  const out = [];
  const open = s.attemptState === 'open';
  // Open until its deadline and the grace for saves in flight, as the server counts it.
  if (open && roomNow() <= s.deadline + 20000)
    out.push(button('moreTime', 'extend', async () => {
      const minutes = askMinutes(t('askExtend', who), '10');
      if (minutes === null) return;
      const r = await roomPost('dashboard.roomextend', { attempt: String(s.attemptId), minutes: String(minutes) });
      say(t('extended', r.extended.length));
    }));
  if (s.state === 'notstarted' || s.state === 'inprogress' || s.state === 'lost')
    out.push(button('otherComputer', 'resume', async () => {
      if (!confirm(t('askResume', who))) return;
      const r = await roomPost('dashboard.roomresume', { examinee: String(s.examineeId) });
      say(t(r.sessionEnded ? 'resumed' : 'resumedNone', who));
    }));
  if (open && (s.state === 'inprogress' || s.state === 'lost'))
    out.push(button('endNow', 'end danger', async () => {
      if (!confirm(t('askEnd', who))) return;
      await roomPost('dashboard.roomend', { attempt: String(s.attemptId) });
      say(t('endedNow', who));
    }));
  if (s.attemptId && !open && !room.data.paper.resultsReleased)
    out.push(button('reopen', 'reopen', async () => {
      const minutes = askMinutes(t('askReopen', who, clockText(s.closedAt || s.deadline)), '10');
      if (minutes === null) return;
      const r = await roomPost('dashboard.roomreopen', { attempt: String(s.attemptId), minutes: String(minutes) });
      say(t('reopened', who, clockText(r.deadline)));
    }));
  return out;
}

function seatTile(s) {
  let tile = room.tiles.get(s.examineeId);
  if (!tile) {
    tile = { box: el('div', { class: 'tile' }), photo: photoBox(s.examineeId, s.photo, 'tile-photo') };
    room.tiles.set(s.examineeId, tile);
  }
  tile.seat = s;
  const box = tile.box;
  box.dataset.login = s.login;
  box.dataset.state = s.state;
  box.dataset.examinee = s.examineeId;
  box.replaceChildren(tile.photo,
    el('div', { class: 'tile-name', text: s.name }),
    el('div', { class: 'tile-login', text: s.login + (s.className ? ' · ' + s.className : '') }),
    el('div', { class: 'tile-state', text: t('seat-' + s.state) }),
    el('div', { class: 'tile-detail' }, seatDetail(s)),
    el('div', { class: 'tile-actions' }, ...seatActions(s)));
  return box;
}

function logDetail(e) {
  const d = e.detail || {};
  if (e.action === 'extend') return t('logExtend', d.minutes) + (d.deadline ? ' · ' + t('logUntil', clockText(d.deadline)) : '');
  if (e.action === 'reopen') return t('logUntil', clockText(d.deadline));
  if (e.action === 'end') return t('seat-' + (d.state === 'expired' ? 'timeup' : 'ended'));
  if (e.action === 'resume') return t(d.sessionEnded ? 'logOldPage' : 'logNoPage');
  return '';
}

function renderRoom() {
  const d = room.data;
  if (!d) return;
  document.getElementById('room-title').textContent = d.paper.title;
  document.getElementById('room-window').textContent = windowText(d.paper) + ' · ' + limitText(d.paper);
  const f = room.filter;
  if (f.cls && !d.classes.includes(f.cls)) f.cls = '';
  document.getElementById('room-counts').replaceChildren(...['all', ...ROOM_STATES].map(st => {
    const value = st === 'all' ? '' : st;
    return el('button', { type: 'button', 'data-state': st, class: f.state === value ? 'active' : '',
      onclick: () => { f.state = value; renderRoom(); } },
    el('span', { class: 'n', text: String(d.counts[st] || 0) }), ' ', el('span', { text: st === 'all' ? t('allStates') : t('seat-' + st) }));
  }));
  const cls = document.getElementById('room-class');
  cls.replaceChildren(el('option', { value: '', text: t('allClasses') }), ...d.classes.map(c => el('option', { value: c, text: c })));
  cls.value = f.cls;
  const st = document.getElementById('room-state');
  st.replaceChildren(el('option', { value: '', text: t('allStates') }), ...ROOM_STATES.map(x => el('option', { value: x, text: t('seat-' + x) })));
  st.value = f.state;
  const seen = new Set(d.seats.map(s => s.examineeId));
  for (const id of [...room.tiles.keys()]) if (!seen.has(id)) room.tiles.delete(id);
  const tiles = d.seats.map(seatTile).filter((box, i) => {
    const s = d.seats[i];
    return (!f.cls || s.className === f.cls) && (!f.state || s.state === f.state);
  });
  document.getElementById('room-tiles').replaceChildren(...(tiles.length ? tiles : [el('p', { class: 'note', text: t('noSeats') })]));
  const log = d.log.map(e => el('tr', { 'data-action': e.action },
    el('td', { text: when(e.at) + ':' + pad2(new Date(e.at).getSeconds()) }), el('td', { text: e.by }),
    el('td', { text: t('log-' + e.action) }),
    el('td', { text: e.examineeId ? (e.name || e.login) + ' (' + e.login + ')' : t('everybody') }),
    el('td', { text: logDetail(e) })));
  if (!log.length) log.push(el('tr', {}, el('td', { colspan: '5', text: t('noEntries') })));
  document.getElementById('room-log').replaceChildren(...log);
}

// The clocks of the tiles between two updates.
function tickRoom() {
  if (!room.data) return;
  for (const tile of room.tiles.values()) {
    const left = tile.box.querySelector('.tile-left');
    if (left) left.textContent = t('timeLeft', durationText(tile.seat.deadline - roomNow()));
  }
  if (!document.getElementById('room-live').classList.contains('down')) setLive(true);
}

function wireRoom() {
  const on = (id, fn) => document.getElementById(id).addEventListener('click', () => guarded(fn));
  on('paper-room', () => openRoom(paper.id));
  on('room-back', async () => { const id = room.id; closeRoom(); await openPaper(id); });
  on('room-extend-all', async () => {
    const minutes = askMinutes(t('askExtendAll', room.data ? room.data.paper.title : ''), '10');
    if (minutes === null) return;
    const r = await roomPost('dashboard.roomextend', { all: '1', minutes: String(minutes) });
    say(t('extended', r.extended.length));
  });
  document.getElementById('room-class').addEventListener('change', ev => { room.filter.cls = ev.target.value; renderRoom(); });
  document.getElementById('room-state').addEventListener('change', ev => { room.filter.state = ev.target.value; renderRoom(); });
}

// ---- results: grading, the table, statistics and exports live in grading.js

async function showResults() {
  await showPaperResults(paper);
}

function wirePapers() {
  const on = (id, fn) => document.getElementById(id).addEventListener('click', () => guarded(fn));
  on('paper-new', newPaper);
  on('paper-back', showPapers);
  on('draw-add', async () => {
    paper.draws.push({ kind: paper.kinds[0], count: 1, points: 1, available: undefined });
    renderDraws();
  });
  document.getElementById('paper-form').addEventListener('submit', ev => {
    ev.preventDefault();
    // What keeps it from being published stands under the questions.
    guarded(async () => { await savePaper(); say(t('savedPaper')); });
  });
  on('paper-publish', publishPaper);
  on('paper-close', () => setPaperState('closed', 'askClose'));
  on('paper-draft', () => setPaperState('draft', 'askDraft'));
  on('paper-delete', async () => {
    if (!confirm(t('askDeletePaper', paper.data.title))) return;
    await post('dashboard.paperdelete', { id: String(paper.id) });
    await showPapers();
  });
  document.getElementById('bank-search').addEventListener('submit', ev => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    paper.bank = { page: 1, q: f.get('q'), kind: f.get('kind') };
    guarded(showBank);
  });
  on('codes-new', () => makeCodes({}));
  on('codes-all', async () => {
    if (!confirm(t('askCodesAll', paper.data.title))) return;
    await makeCodes({ all: '1' });
  });
  document.getElementById('code-one').addEventListener('submit', ev => {
    ev.preventDefault();
    guarded(() => codeForOne(new FormData(ev.target).get('login')));
  });
  on('codes-print', async () => showSheet(true));
  on('sheet-back', async () => showSheet(false));
  on('sheet-print', async () => window.print());
  on('results-refresh', showResults);
}

// ---- wiring

const TABS = { overview: showOverview, teachers: showTeachers,
  questions: async () => { await showQuestions(); if (isTeacher()) await showImports(); },
  examinees: () => state.examinees.show(), papers: showPapers, account: async () => {} };
// What a teacher may not use: hidden, and not reachable by the address's #name either.
const ADMIN_TABS = ['teachers'];

function showTab(name) {
  if (isTeacher() && ADMIN_TABS.includes(name)) name = 'overview';
  document.querySelectorAll('.tab').forEach(d => { d.hidden = d.id !== 'tab-' + name; });
  document.querySelectorAll('nav [data-tab]').forEach(b => b.classList.toggle('active', b.dataset.tab === name));
  say('');
  return guarded(TABS[name]);
}

function showWho() {
  const user = document.body.dataset.user;
  document.getElementById('who').textContent = user
    ? t('loggedInAs', user, isTeacher() ? t('teacherRole') : t('admin')) : '';
}

function startApp() {
  // A teacher's own unfinished imports stand under his questions (the teachers' tab is not his).
  if (isTeacher()) document.getElementById('teacher-imports').append(document.getElementById('imports-block'));
  state.examinees = examineeList(document.querySelector('#tab-examinees .examinee-list'), true);
  wirePapers();
  wireRoom();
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
    state.questionBefore = null;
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
  // The invigilation page comes back after a reload.
  const inRoom = /^room=(\d+)$/.exec(wanted);
  if (inRoom) return showTab('papers').then(() => openRoom(Number(inRoom[1])));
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
    if (view === 'app' && room.open) renderRoom();
    else if (view === 'app') {
      const active = document.querySelector('nav .active');
      if (active && active.dataset.tab === 'papers' && !document.getElementById('paper-editor').hidden) {
        // Re-rendered in place: the codes shown once must stay on the page.
        const codes = paper.codes;
        guarded(async () => { await openPaper(paper.id); if (codes.length) showCodes(codes); });
      } else if (active) showTab(active.dataset.tab);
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

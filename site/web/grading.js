// After the exam, in the paper's page of the dashboard: grading the open answers by hand, the
// results with their statistics and histogram, their release, exports and printed pages. It
// runs after dashboard.js and uses its helpers (t, el, call, post, guarded, paper). Everything
// from the server goes into the page as text, never as markup.
'use strict';

Object.assign(TEXTS.en, {
  grading: 'Grading by hand', gradedOf: 'Graded', gradeButton: 'Grade', gradeProgress: '%1 of %2 graded',
  nothingToGrade: 'No answer needs a teacher.', sittingNow: '%1 examinee(s) still sitting: their answers come when they hand in.',
  nextUngraded: 'Next ungraded answer', allGraded: 'Every answer of this question is graded.',
  automaticKind: 'graded automatically', overridden: '%1 changed by hand',
  reference: 'Reference answer: %1', correctAnswer: 'Correct answer: %1', explanationIs: 'Explanation: %1',
  noAnswer: 'No answer.', recordingMissing: 'No recording.', automaticPoints: 'Automatic grade: %1',
  pointsOf: 'Points (of %1)', comment: 'Comment for the examinee', reason: 'Why the automatic grade changes',
  saveGrade: 'Save', toAutomatic: 'Back to the automatic grade', gradedBy: 'Graded by %1 at %2',
  waitsForTeacher: 'waits for a teacher', true: 'True', false: 'False', blankN: 'Blank %1',
  results: 'Results', refresh: 'Refresh',
  showAnswers: 'Show the correct answers and the explanations with the results',
  release: 'Release the results', withdraw: 'Take the results back',
  askRelease: 'Release the results of "%1"? Each examinee then sees his score on the exam page.',
  askWithdraw: 'Take the results of "%1" back? Examinees no longer see them.',
  released: 'Released: the examinees see their results.', withdrawn: 'The results are taken back.',
  statusReleased: 'The scores are final and released to the examinees.',
  statusReleasedAnswers: 'The scores are final and released to the examinees, with the correct answers and the explanations.',
  statusFinal: 'The scores are final; they are not released yet.',
  statusNotFinal: 'The scores are not final yet: %1',
  exportXlsx: 'Export .xlsx', exportCsv: 'Export CSV', printAll: "Print every examinee's results",
  searchResults: 'Search login or name', allClasses: 'All classes', shownOf: '%1 of %2 shown',
  timeUsed: 'Time used', handedInTime: 'Handed in at', printOne: 'Print',
  scoreDistribution: 'Score distribution', questionStats: 'Questions', examineesCount: 'Examinees',
  correctShare: 'Correct', meanPoints: 'Mean points', optionsChosen: 'Options chosen',
  discrimination: 'Discrimination', noAnswerShort: 'none',
  statsNote: 'Correct: the share of the examinees who got the question that earned its full points. Discrimination: the correct share in the upper group less that in the lower group, the groups being the best and the worst %1 % of the total scores (%2 of %3 examinees each, rounded half up); examinees tied at a group\'s edge share its last places equally.',
  histogramTitle: 'Examinees by score', examineesN: '%1 examinee(s)',
  withKeys: 'With the correct answers', sheetScore: 'Score', sheetQuestion: 'Question',
  sheetAnswer: 'Answer', sheetPoints: 'Points', sheetComment: 'Comment', minutesShort: '%1 min',
  noResultsYet: 'Nobody has handed in yet.', keyHead: 'Correct answer', recordedAnswer: 'A recording',
});
Object.assign(TEXTS.zh, {
  grading: '人工评分', gradedOf: '已评', gradeButton: '评分', gradeProgress: '已评 %1 / 共 %2',
  nothingToGrade: '没有需要教师评分的答案。', sittingNow: '还有 %1 位考生在作答：交卷后才能评分。',
  nextUngraded: '下一个未评答案', allGraded: '这道题的答案都已评分。',
  automaticKind: '自动评分', overridden: '%1 个已人工更改',
  reference: '参考答案：%1', correctAnswer: '正确答案：%1', explanationIs: '解析：%1',
  noAnswer: '未作答。', recordingMissing: '没有录音。', automaticPoints: '自动评分：%1',
  pointsOf: '得分（满分 %1）', comment: '给考生的评语', reason: '更改自动评分的理由',
  saveGrade: '保存', toAutomatic: '恢复自动评分', gradedBy: '%1 评于 %2',
  waitsForTeacher: '待教师评分', true: '对', false: '错', blankN: '第 %1 空',
  results: '成绩', refresh: '刷新',
  showAnswers: '公布成绩时显示正确答案和解析',
  release: '公布成绩', withdraw: '撤回成绩',
  askRelease: '公布“%1”的成绩吗？考生将在考试页面看到自己的得分。',
  askWithdraw: '撤回“%1”的成绩吗？考生将不再看到成绩。',
  released: '已公布：考生可以看到自己的成绩。', withdrawn: '成绩已撤回。',
  statusReleased: '成绩已确定并已向考生公布。',
  statusReleasedAnswers: '成绩已确定并已向考生公布，同时显示正确答案和解析。',
  statusFinal: '成绩已确定，尚未公布。',
  statusNotFinal: '成绩尚未确定：%1',
  exportXlsx: '导出 .xlsx', exportCsv: '导出 CSV', printAll: '打印全部考生的成绩单',
  searchResults: '搜索登录名或姓名', allClasses: '全部班级', shownOf: '显示 %1 / 共 %2',
  timeUsed: '用时', handedInTime: '交卷时间', printOne: '打印',
  scoreDistribution: '分数分布', questionStats: '试题统计', examineesCount: '考生数',
  correctShare: '正确率', meanPoints: '平均得分', optionsChosen: '选项分布',
  discrimination: '区分度', noAnswerShort: '未答',
  statsNote: '正确率：抽到该题的考生中得满分者所占比例。区分度：高分组正确率减低分组正确率，两组分别为总分最高和最低的 %1%（%3 位考生中各 %2 位，四舍五入）；在分组边界同分的考生平均分享剩余名额。',
  histogramTitle: '各分数段人数', examineesN: '%1 人',
  withKeys: '附正确答案', sheetScore: '得分', sheetQuestion: '试题',
  sheetAnswer: '作答', sheetPoints: '得分', sheetComment: '评语', minutesShort: '%1 分钟',
  noResultsYet: '还没有考生交卷。', keyHead: '正确答案', recordedAnswer: '录音',
});

// The results part of the paper open in the editor.
const results = { paperId: 0, data: null, grading: null, question: null, answers: null,
  sort: { key: 'className', down: false }, filter: { cls: '', q: '' }, sheets: null };

const num = v => (v === null || v === undefined ? '' : pts(v));
const pct = v => (v === null || v === undefined ? '-' : Math.round(v * 1000) / 10 + ' %');
const letterAt = i => String.fromCharCode(65 + i);

// ---- how answers and keys read

// The text of option `letter` among `options` ([{letter, text}]); `shown` labels it by its
// place (the examinee saw A, B, C in his own order).
function optionText(options, letter, shown) {
  const i = (options || []).findIndex(o => o.letter === letter);
  if (i < 0) return letter;
  return (shown ? letterAt(i) : letter) + '. ' + options[i].text;
}

function answerText(q, value, shown) {
  if (!value) return t('noAnswer');
  switch (q.kind) {
  case 'single': return optionText(q.options, value, shown);
  case 'multiple': return [...value].map(l => optionText(q.options, l, shown)).join('\n');
  case 'truefalse': return value === 'T' ? t('true') : t('false');
  case 'fill': {
    let blanks = [];
    try { blanks = JSON.parse(value); } catch (e) { return value; }
    return blanks.map((b, i) => t('blankN', i + 1) + ': ' + b).join('\n');
  }
  default: return value;
  }
}

function keyText(q, shown) {
  const key = q.key || '';
  switch (q.kind) {
  case 'single': case 'multiple': return [...key].map(l => optionText(q.options, l, shown)).join('\n');
  case 'truefalse': return key === 'T' ? t('true') : t('false');
  case 'fill': {
    let blanks = [];
    try { blanks = JSON.parse(key); } catch (e) { return key; }
    return blanks.map((alts, i) => t('blankN', i + 1) + ': ' + alts.join(' / ')).join('\n');
  }
  default: return key;
  }
}

// ---- grading by hand

async function showGrading() {
  const g = await call('dashboard.grading', { id: results.paperId });
  results.grading = g;
  document.getElementById('grading-progress').textContent = g.progress.total
    ? t('gradeProgress', g.progress.graded, g.progress.total) : t('nothingToGrade');
  document.getElementById('grading-sitting').textContent = g.sitting ? t('sittingNow', g.sitting) : '';
  const rows = g.questions.map(q => {
    const manual = q.kind === 'short' || q.kind === 'spoken';
    const done = manual ? t('gradeProgress', q.progress.graded, q.progress.total)
      : t('automaticKind') + (q.overridden ? ' · ' + t('overridden', q.overridden) : '');
    return el('tr', { 'data-question': q.id, class: manual && q.progress.graded < q.progress.total ? 'to-grade' : '' },
      el('td', { text: q.n }), el('td', { class: 'qtext', text: q.title }), el('td', { text: kindName(q.kind) }),
      el('td', { text: pts(q.points) }), el('td', { class: 'progress', text: done }),
      el('td', {}, el('button', { type: 'button', class: 'grade', text: t('gradeButton'),
        onclick: () => guarded(() => openQuestion(q.id)) })));
  });
  document.getElementById('grading-questions').replaceChildren(...rows);
  if (results.question && g.questions.some(q => q.id === results.question)) await openQuestion(results.question);
  else document.getElementById('grading-question').hidden = true;
}

async function openQuestion(id) {
  const data = await call('dashboard.gradeanswers', { id: results.paperId, question: id });
  results.question = id;
  results.answers = data;
  const q = data.question;
  document.getElementById('grading-question').hidden = false;
  document.getElementById('grading-title').textContent = q.n + '. ' + kindName(q.kind) + ' · ' + pts(q.points);
  document.getElementById('grading-text').textContent = q.title;
  const manual = q.kind === 'short' || q.kind === 'spoken';
  const key = [];
  if (q.key) key.push(t(manual ? 'reference' : 'correctAnswer', keyText(q, false)));
  if (q.analysis) key.push(t('explanationIs', q.analysis));
  document.getElementById('grading-key').textContent = key.join('\n');
  showQuestionProgress(data.progress, manual);
  document.getElementById('grading-answers').replaceChildren(...data.answers.map(a => answerCard(q, a)));
}

function showQuestionProgress(progress, manual) {
  document.getElementById('grading-qprogress').textContent = manual
    ? t('gradeProgress', progress.graded, progress.total) : t('automaticKind');
}

// One examinee's answer with its points, comment and (for an automatic grade) the reason.
function answerCard(q, a) {
  const manual = q.kind === 'short' || q.kind === 'spoken';
  const card = el('div', { class: 'answer-card', 'data-attempt': a.attemptId, 'data-login': a.login });
  const answer = q.kind === 'spoken'
    ? (a.recording ? el('audio', { src: a.recording, controls: '', preload: 'metadata', class: 'recording' })
      : el('p', { class: 'answer', text: t('recordingMissing') }))
    : el('p', { class: 'answer qtext', text: answerText(q, a.value, false) });
  const points = el('input', { type: 'number', name: 'points', min: '0', max: String(q.points), step: 'any',
    value: a.points === null ? '' : String(a.points) });
  // Within the server's byte limits (4000 and 1000) whatever the script.
  const comment = el('textarea', { name: 'comment', rows: '2', maxlength: '1000' });
  comment.value = a.comment || '';
  const reason = el('input', { name: 'reason', maxlength: '250', class: 'reason', value: a.reason || '' });
  const needsReason = a.automatic !== null;
  const status = el('span', { class: 'grade-status' });
  const showStatus = w => {
    status.textContent = w.points === null ? t('waitsForTeacher')
      : w.byTeacher ? t('gradedBy', w.gradedBy, when(w.gradedAt)) : t('automaticPoints', pts(w.automatic));
    card.dataset.graded = w.points === null ? '0' : '1';
  };
  const save = async fields => {
    const r = await post('dashboard.grade', { attempt: String(a.attemptId), question: String(q.id), ...fields });
    Object.assign(a, r.answer);
    points.value = a.points === null ? '' : String(a.points);
    reason.value = a.reason || '';
    showStatus(a);
    back.hidden = !a.byTeacher;
    showQuestionProgress(r.progress, manual);
    document.getElementById('grading-progress').textContent = r.paperProgress.total
      ? t('gradeProgress', r.paperProgress.graded, r.paperProgress.total) : t('nothingToGrade');
    afterGrade(q, a.attemptId, r);
    say(t('saved'));
  };
  const back = el('button', { type: 'button', class: 'automatic', text: t('toAutomatic'),
    onclick: () => guarded(() => save({ automatic: '1', comment: comment.value })) });
  back.hidden = !a.byTeacher;
  card.append(
    el('div', { class: 'who-line' }, el('strong', { text: a.name || a.login }),
      el('span', { class: 'note', text: ' ' + a.login + (a.className ? ' · ' + a.className : '') })),
    answer,
    el('div', { class: 'grade-form' },
      el('label', {}, el('span', { text: t('pointsOf', pts(q.points)) + ' ' }), points),
      el('label', {}, el('span', { text: t('comment') }), comment),
      ...(needsReason ? [el('label', {}, el('span', { text: t('reason') + ' ' }), reason)] : []),
      el('button', { type: 'button', class: 'save-grade', text: t('saveGrade'),
        onclick: () => guarded(() => save({ points: points.value, comment: comment.value, reason: reason.value })) }),
      back, ' ', status));
  showStatus(a);
  return card;
}

// A grade saved: the question's line and the examinee's row show it at once; the last grade
// of the paper reads the results again (they may now be final).
function afterGrade(q, attemptId, r) {
  const line = document.querySelector('#grading-questions tr[data-question="' + q.id + '"]');
  if (line && (q.kind === 'short' || q.kind === 'spoken')) {
    line.querySelector('td.progress').textContent = t('gradeProgress', r.progress.graded, r.progress.total);
    line.classList.toggle('to-grade', r.progress.graded < r.progress.total);
  }
  const a = results.data && results.data.attempts.find(x => x.attemptId === attemptId);
  if (a) {
    a.score = r.attempt.score;
    a.graded = r.attempt.graded;
    if (q.id in a.points) a.points[q.id] = r.answer.points;
    renderResultTable();
    renderHistogram();
  }
  if (r.paperProgress.graded === r.paperProgress.total) guarded(() => showResultsOnly(paper));
}

// ---- the results

async function showPaperResults(p) {
  if (results.paperId !== p.id) {
    results.paperId = p.id;
    results.question = null;
    results.filter = { cls: '', q: '' };
    document.getElementById('results-filter').reset();
  }
  await showGrading();
  await showResultsOnly(p);
}

async function showResultsOnly(p) {
  const data = await call('dashboard.results', { id: p.id });
  results.data = data;
  const st = data.paper;
  document.getElementById('results-status').textContent = st.resultsReleased
    ? t(st.showAnswers ? 'statusReleasedAnswers' : 'statusReleased')
    : st.final ? t('statusFinal') : t('statusNotFinal', st.notFinal || '');
  document.getElementById('results-status').dataset.state = st.resultsReleased ? 'released' : st.final ? 'final' : 'open';
  document.getElementById('results-show-answers').checked = !!st.showAnswers;
  document.getElementById('results-release').hidden = st.resultsReleased;
  document.getElementById('results-release').disabled = !st.final;
  document.getElementById('results-withdraw').hidden = !st.resultsReleased;
  const q = '&id=' + p.id + '&lang=' + state.lang;
  document.getElementById('results-xlsx').href = BASE + 'dashboard.resultsxlsx' + q;
  document.getElementById('results-csv').href = BASE + 'dashboard.resultscsv' + q;
  const classes = [...new Set(data.attempts.map(a => a.className))].sort();
  const select = document.getElementById('results-class');
  select.replaceChildren(el('option', { value: '', text: t('allClasses') }), ...classes.map(c => el('option', { value: c, text: c })));
  select.value = classes.includes(results.filter.cls) ? results.filter.cls : '';
  renderResultTable();
  renderHistogram();
  renderStats();
}

// The table's columns: what each shows and how it sorts.
function resultColumns() {
  const cols = [
    { key: 'login', head: t('loginName'), text: a => a.login },
    { key: 'name', head: t('name'), text: a => a.name },
    { key: 'className', head: t('class'), text: a => a.className },
    { key: 'state', head: t('state'), text: a => t('attempt-' + a.state) },
    { key: 'score', head: t('score'), value: a => a.score, text: a => (a.score === null ? '-' : pts(a.score)) +
      ' / ' + pts(a.maxScore) + (a.graded || a.state === 'open' ? '' : ' (' + t('toGrade') + ')') },
  ];
  for (const q of results.data.questions)
    cols.push({ key: 'q' + q.id, head: String(q.n), title: q.title, value: a => a.points[q.id],
      text: a => (q.id in a.points ? (a.points[q.id] === null ? '…' : pts(a.points[q.id])) : '') });
  cols.push({ key: 'timeUsedS', head: t('timeUsed'), value: a => a.timeUsedS,
    text: a => (a.timeUsedS === null ? '-' : t('minutesShort', Math.round(a.timeUsedS / 6) / 10)) },
  { key: 'closedAt', head: t('handedInTime'), value: a => (a.state === 'open' ? null : a.closedAt),
    text: a => (a.state === 'open' ? '-' : when(a.closedAt)) });
  return cols;
}

function renderResultTable() {
  const cols = resultColumns();
  const s = results.sort;
  document.getElementById('result-head').replaceChildren(...cols.map(c => el('th', {
    'data-sort': c.key, class: 'sort' + (s.key === c.key ? (s.down ? ' down' : ' up') : ''), title: c.title || '',
    text: c.head, onclick: () => {
      results.sort = { key: c.key, down: s.key === c.key ? !s.down : false };
      renderResultTable();
    } })), el('th'));
  const col = cols.find(c => c.key === s.key) || cols[2];
  const key = col.value || (a => String(col.text(a)));
  const f = results.filter;
  const needle = f.q.trim().toLowerCase();
  const shown = results.data.attempts.filter(a => (!f.cls || a.className === f.cls) &&
    (!needle || a.login.toLowerCase().includes(needle) || a.name.toLowerCase().includes(needle)));
  shown.sort((x, y) => {
    const a = key(x), b = key(y);
    // Nothing sorts last either way.
    if (a === null || a === undefined || a === '') return b === null || b === undefined || b === '' ? 0 : 1;
    if (b === null || b === undefined || b === '') return -1;
    const d = typeof a === 'number' && typeof b === 'number' ? a - b : String(a).localeCompare(String(b), state.lang === 'zh' ? 'zh-CN' : 'en');
    return s.down ? -d : d;
  });
  const rows = shown.map(a => el('tr', { 'data-attempt': a.attemptId, 'data-login': a.login, 'data-state': a.state },
    ...cols.map(c => el('td', { class: c.key.startsWith('q') ? 'num' : c.key, text: c.text(a) })),
    el('td', {}, ...(a.state === 'open' ? [] : [el('button', { type: 'button', class: 'print-one', text: t('printOne'),
      onclick: () => guarded(() => printSheets(a.attemptId)) })]))));
  if (!results.data.attempts.length) rows.push(el('tr', {}, el('td', { colspan: String(cols.length + 1), text: t('noAttempts') })));
  document.getElementById('result-rows').replaceChildren(...rows);
  document.getElementById('results-count').textContent = t('shownOf', shown.length, results.data.attempts.length);
}

// The histogram of the closed attempts' scores in tenths of the paper's points, drawn as SVG.
function renderHistogram() {
  const box = document.getElementById('results-histogram');
  const max = results.data.maxPoints;
  const scores = results.data.attempts.filter(a => a.state !== 'open' && a.score !== null).map(a => a.score);
  if (!scores.length || !(max > 0)) { box.replaceChildren(el('p', { class: 'note', text: t('noResultsYet') })); return; }
  const bins = new Array(10).fill(0);
  // The top bin takes the full score: 90 % up to and with 100 %.
  for (const s of scores) bins[Math.min(9, Math.max(0, Math.floor((s / max) * 10)))]++;
  const W = 640, H = 240, left = 36, bottom = 44, top = 16, bw = (W - left - 8) / 10;
  const most = Math.max(...bins);
  const NS = 'http://www.w3.org/2000/svg';
  const svg = (tag, attrs, text) => {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: 'img', class: 'histogram-svg' });
  root.append(svg('title', {}, t('histogramTitle')));
  const y0 = H - bottom, scale = (y0 - top) / most;
  root.append(svg('line', { x1: left, y1: y0, x2: W - 8, y2: y0, stroke: '#555' }));
  for (let i = 0; i < 10; i++) {
    const h = bins[i] * scale, x = left + i * bw;
    const lo = pts(Math.round(max * i) / 10), hi = pts(Math.round(max * (i + 1)) / 10);
    const bar = svg('rect', { x: x + 3, y: y0 - h, width: bw - 6, height: h, fill: '#2a6ebb', class: 'bar', 'data-bin': i, 'data-count': bins[i] });
    bar.append(svg('title', {}, lo + '–' + hi + ': ' + t('examineesN', bins[i])));
    root.append(bar);
    if (bins[i]) root.append(svg('text', { x: x + bw / 2, y: y0 - h - 3, 'text-anchor': 'middle', 'font-size': 12 }, String(bins[i])));
    root.append(svg('text', { x: x + bw / 2, y: y0 + 16, 'text-anchor': 'middle', 'font-size': 11 }, lo + '–' + hi));
  }
  root.append(svg('text', { x: left + (W - left) / 2, y: H - 6, 'text-anchor': 'middle', 'font-size': 12 }, t('score')));
  box.replaceChildren(root);
}

function renderStats() {
  const d = results.data;
  document.getElementById('stats-note').textContent = t('statsNote', d.groups.percent, d.groups.size, d.groups.examinees);
  const rows = d.questions.map(q => {
    const options = q.options.length
      ? q.options.map(o => (q.kind === 'truefalse' ? t(o.letter === 'T' ? 'true' : 'false') : o.letter) + ' ' + o.count)
        .concat([t('noAnswerShort') + ' ' + q.unanswered]).join(' · ') : '';
    return el('tr', { 'data-question': q.id },
      el('td', { text: q.n }), el('td', { class: 'qtext', text: q.title }), el('td', { text: kindName(q.kind) }),
      el('td', { text: pts(q.points) }), el('td', { text: q.examinees }),
      el('td', { class: 'share', text: pct(q.correctShare) }), el('td', { text: num(q.meanPoints) }),
      el('td', { class: 'options', text: options }),
      el('td', { class: 'discrimination', text: q.discrimination === null ? '-' : q.discrimination.toFixed(3) }));
  });
  document.getElementById('stat-rows').replaceChildren(...rows);
}

async function release(on) {
  const title = paper.data.title;
  if (!confirm(t(on ? 'askRelease' : 'askWithdraw', title))) return;
  await post('dashboard.release', { id: String(results.paperId), release: on ? '1' : '0',
    showAnswers: document.getElementById('results-show-answers').checked ? '1' : '0' });
  await showPaperResults(paper);
  say(t(on ? 'released' : 'withdrawn'));
}

// The show-answers choice of a released paper changes at once.
async function setShowAnswers() {
  if (!results.data || !results.data.paper.resultsReleased) return;
  await post('dashboard.release', { id: String(results.paperId), release: '1',
    showAnswers: document.getElementById('results-show-answers').checked ? '1' : '0' });
  await showPaperResults(paper);
}

// ---- printed results, one page per examinee

async function printSheets(attempt) {
  const data = await call('dashboard.resultsheet', attempt ? { id: results.paperId, attempt } : { id: results.paperId });
  results.sheets = data;
  renderSheets();
  document.getElementById('view-app').hidden = true;
  document.getElementById('view-results-print').hidden = false;
}

function renderSheets() {
  const data = results.sheets;
  const keys = document.getElementById('results-sheet-keys').checked;
  document.getElementById('results-sheets').replaceChildren(...data.sheets.map(s => {
    const fact = (k, v) => el('tr', {}, el('th', { text: t(k) }), el('td', { text: v }));
    const rows = s.questions.map(q => el('tr', {},
      el('td', { text: q.n }), el('td', { class: 'qtext', text: q.title }),
      el('td', { class: 'qtext', text: q.kind === 'spoken' ? t(q.given ? 'recordedAnswer' : 'noAnswer') : answerText(q, q.value, true) }),
      el('td', { text: (q.earned === null ? '-' : pts(q.earned)) + ' / ' + pts(q.points) }),
      el('td', { class: 'qtext', text: q.comment || '' }),
      ...(keys ? [el('td', { class: 'qtext', text: keyText(q, true) })] : [])));
    return el('div', { class: 'result-sheet', 'data-attempt': s.attemptId },
      el('h2', { text: data.paper.title }),
      el('table', { class: 'facts' }, fact('name', s.name), fact('loginName', s.login), fact('class', s.className),
        fact('sheetScore', (s.score === null ? '-' : pts(s.score)) + ' / ' + pts(s.maxScore)),
        fact('handedInTime', when(s.closedAt)),
        fact('timeUsed', s.timeUsedS === null ? '-' : t('minutesShort', Math.round(s.timeUsedS / 6) / 10))),
      el('table', { class: 'list' }, el('thead', {}, el('tr', {}, el('th', { text: '#' }), el('th', { text: t('sheetQuestion') }),
        el('th', { text: t('sheetAnswer') }), el('th', { text: t('sheetPoints') }), el('th', { text: t('sheetComment') }),
        ...(keys ? [el('th', { text: t('keyHead') })] : []))),
      el('tbody', {}, ...rows)));
  }));
}

function wireResults() {
  const on = (id, fn) => document.getElementById(id).addEventListener('click', () => guarded(fn));
  on('grading-next', async () => {
    const next = [...document.querySelectorAll('#grading-answers .answer-card')].find(c => c.dataset.graded === '0');
    if (!next) { say(t('allGraded')); return; }
    next.scrollIntoView({ block: 'center' });
    const input = next.querySelector('input[name=points]');
    if (input) input.focus();
  });
  on('results-release', () => release(true));
  on('results-withdraw', () => release(false));
  document.getElementById('results-show-answers').addEventListener('change', () => guarded(setShowAnswers));
  on('results-print-all', () => printSheets(null));
  on('results-sheet-print', async () => window.print());
  on('results-sheet-back', async () => {
    document.getElementById('view-results-print').hidden = true;
    document.getElementById('view-app').hidden = false;
  });
  document.getElementById('results-sheet-keys').addEventListener('change', renderSheets);
  const filter = document.getElementById('results-filter');
  const refilter = () => {
    results.filter = { cls: filter.elements.class.value, q: filter.elements.q.value };
    if (results.data) renderResultTable();
  };
  filter.addEventListener('input', refilter);
  filter.addEventListener('change', refilter);
  filter.addEventListener('submit', ev => { ev.preventDefault(); refilter(); });
}

// Deferred after dashboard.js: the page is parsed, its own start comes with DOMContentLoaded.
if (document.body.dataset.view === 'app') wireResults();

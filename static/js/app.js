/* halyard console script: small progressive enhancements, no libraries.
   Data from the server is only ever put into the page with textContent. */
(function () {
  'use strict';
  document.documentElement.classList.add('js');

  var $ = function (sel, root) { return (root || document).querySelector(sel); };
  var $$ = function (sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); };

  /* Build an element: el('a', {href: u, className: 'btn'}, ['text', node]). Text goes in as text. */
  function el(tag, props, children) {
    var n = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) {
      if (k === 'className' || k === 'textContent' || k === 'title' || k === 'href' || k === 'type') n[k] = props[k];
      else n.setAttribute(k, props[k]);
    });
    (children || []).forEach(function (c) {
      if (c == null) return;
      n.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return n;
  }

  /* The page's texts in its language (script#page-texts): T(key, {name: value}) gives the
     text of key with each {{name}} filled in, as text; the key itself when the page lacks it. */
  var TEXTS = (function () {
    var n = document.getElementById('page-texts');
    try { return n ? JSON.parse(n.textContent) : {}; } catch (e) { return {}; }
  })();
  function T(key, values) {
    var text = Object.prototype.hasOwnProperty.call(TEXTS, key) ? TEXTS[key] : key;
    return text.replace(/\{\{\s*(\w+)\s*\}\}/g, function (all, name) {
      return values && values[name] != null ? String(values[name]) : '';
    });
  }

  /* The session's form token: every POST of the console carries it. */
  function formToken() {
    var m = $('meta[name="csrf-token"]');
    return m ? m.getAttribute('content') || '' : '';
  }

  /* A form that posts `fields` (name → value) to `action`, with the form token. */
  function postForm(action, fields) {
    var f = el('form', { method: 'post', action: action, className: 'act' });
    Object.keys(fields).forEach(function (k) { f.appendChild(el('input', { type: 'hidden', name: k, value: fields[k] })); });
    f.appendChild(el('input', { type: 'hidden', name: 'csrf_token', value: formToken() }));
    return f;
  }

  /* Action forms kept for every session (form[data-post]) ask by GET for a confirmation page;
     with the script they post at once, with the token, once any data-confirm was answered. */
  function postForms() {
    document.addEventListener('submit', function (e) {
      var f = e.target;
      if (!f || !f.hasAttribute || !f.hasAttribute('data-post') || !formToken()) return;
      f.method = 'post';
      var t = f.querySelector('input[name="csrf_token"]');
      if (!t) f.appendChild(t = el('input', { type: 'hidden', name: 'csrf_token' }));
      t.value = formToken();
    }, true);
  }

  function init() {
    pageTitle();
    confirmations();
    postForms();
    nodeSwitch();
    backLinks();
    numbers();
    taskList();
    taskForm();
    logPage();
    followLog();
    runNow();
    daemonList();
  }

  /* Window title from the page heading. */
  function pageTitle() {
    var h = $('#page-title');
    if (!h) return;
    var t = (h.innerText || h.textContent || '').trim();
    if (t && document.title.indexOf(t) !== 0) document.title = t + ' · ' + document.title;
  }

  /* Any link or button with data-confirm asks first (also rows the script adds later). */
  function confirmations() {
    document.addEventListener('click', function (e) {
      var t = e.target.closest ? e.target.closest('[data-confirm]') : null;
      if (!t || t.id === 'stop-selected') return;
      if (!window.confirm(t.getAttribute('data-confirm'))) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    }, true);
  }

  /* Node choice: select the current node, go on change. */
  function nodeSwitch() {
    $$('select[data-autosubmit]').forEach(function (s) {
      var cur = s.getAttribute('data-current');
      if (cur !== null) {
        var found = Array.prototype.some.call(s.options, function (o) { return o.value === cur; });
        if (found) s.value = cur;
        else if (cur) s.insertBefore(el('option', { value: cur, selected: '' }, [cur]), s.firstChild).selected = true;
      }
      s.addEventListener('change', function () { if (s.form) s.form.submit(); });
    });
  }

  function backLinks() {
    $$('.js-back').forEach(function (a) {
      var ref = document.referrer;
      if (!ref || ref.indexOf(location.origin + '/') !== 0 || history.length < 2) return;
      a.addEventListener('click', function (e) { e.preventDefault(); history.back(); });
    });
  }

  function numbers() {
    $$('.js-num').forEach(function (n) {
      var v = Number(n.textContent);
      if (n.textContent.trim() !== '' && isFinite(v)) n.textContent = v.toLocaleString(T('js_number_locale'));
    });
  }

  /* ---- Scheduled task list: selection, stop-all and run-now ---- */
  function taskList() {
    var table = $('#tasks');
    if (!table) return;
    var stopBtn = $('#stop-selected');
    var all = $('#select-all');
    var count = stopBtn ? $('.sel-count', stopBtn) : null;

    function selected() { return $$('input.task-select', table).filter(function (c) { return c.checked; }); }
    function refresh() {
      var sel = selected();
      var boxes = $$('input.task-select', table);
      $$('input.task-select', table).forEach(function (c) {
        var tr = c.closest('tr');
        if (tr) tr.classList.toggle('is-selected', c.checked);
      });
      if (stopBtn) stopBtn.disabled = sel.length === 0;
      if (count) count.textContent = sel.length ? ' (' + sel.length + ')' : '';
      if (all) {
        all.checked = boxes.length > 0 && sel.length === boxes.length;
        all.indeterminate = sel.length > 0 && sel.length < boxes.length;
      }
    }
    table.addEventListener('change', function (e) {
      if (e.target === all) $$('input.task-select', table).forEach(function (c) { c.checked = all.checked; });
      refresh();
    });
    refresh();

    if (stopBtn) stopBtn.addEventListener('click', function () {
      var ids = selected().map(function (c) { return c.value; });
      if (!ids.length) return;
      var names = selected().map(function (c) { var tr = c.closest('tr'); return tr ? tr.getAttribute('data-task-name') : c.value; });
      var msg = stopBtn.getAttribute('data-confirm') + '\n\n' + names.join('\n');
      if (!window.confirm(msg)) return;
      var f = postForm('/crontab/task/stopAll', {
        addr: decodeURIComponent(stopBtn.getAttribute('data-addr-query') || ''),
        taskIds: ids.join(',')
      });
      document.body.appendChild(f);
      f.submit();
    });

    var status = $('#run-status');
    document.addEventListener('click', function (e) {
      var a = e.target.closest ? e.target.closest('.action-run') : null;
      if (!a || e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (document.body.classList.contains('is-running')) { e.preventDefault(); return; }
      document.body.classList.add('is-running');
      a.classList.add('is-busy');
      a.setAttribute('aria-disabled', 'true');
      $$('.action-run').forEach(function (o) { if (o !== a) o.setAttribute('aria-disabled', 'true'); });
      if (status) {
        status.textContent = '';
        status.appendChild(el('span', { className: 'spinner', 'aria-hidden': 'true' }));
        status.appendChild(document.createTextNode(a.getAttribute('data-busy') || T('js_running')));
        status.hidden = false;
      }
    });
    window.addEventListener('pageshow', function () {
      document.body.classList.remove('is-running');
      $$('.action-run').forEach(function (o) { o.classList.remove('is-busy'); o.removeAttribute('aria-disabled'); });
      if (status) status.hidden = true;
    });
  }

  /* ---- Scheduled task form: rows, presets, submission that keeps the input ---- */
  function taskForm() {
    var form = $('#task-form');
    if (!form) return;

    function addRow(tplId, listId) {
      var tpl = document.getElementById(tplId), list = document.getElementById(listId);
      if (!tpl || !list) return;
      var row = tpl.content.firstElementChild.cloneNode(true);
      list.appendChild(row);
      var first = $('input', row);
      if (first) first.focus();
    }
    var addPipe = $('#add-pipe'), addDep = $('#add-depend');
    if (addPipe) addPipe.addEventListener('click', function () { addRow('pipe-row-template', 'command-rows'); });
    if (addDep) addDep.addEventListener('click', function () { addRow('depend-row-template', 'depend-rows'); });
    form.addEventListener('click', function (e) {
      var b = e.target.closest ? e.target.closest('button.remove-row') : null;
      if (!b) return;
      var row = b.closest('.row');
      var list = row && row.parentNode;
      if (row) row.remove();
      var focusTo = list && list.id === 'command-rows' ? addPipe : addDep;
      if (focusTo) focusTo.focus();
    });

    var nextRuns = scheduleRuns(form);
    $$('button.preset', form).forEach(function (b) {
      b.addEventListener('click', function () {
        var parts = b.getAttribute('data-schedule').split(' ');
        ['minute', 'hour', 'day', 'month', 'weekday'].forEach(function (name, i) {
          var f = form.elements[name];
          if (f) f.value = parts[i] === '*' ? '' : parts[i];
        });
        nextRuns();
      });
    });

    var box = $('#form-error');
    var save = $('#save-task');
    function showError(msg) {
      if (!box) { window.alert(msg); return; }
      box.textContent = '';
      box.appendChild(el('strong', {}, [T('js_not_saved')]));
      box.appendChild(document.createTextNode(msg));
      box.hidden = false;
      box.focus();
      box.scrollIntoView({ block: 'center' });
    }
    function busy(on) {
      if (!save) return;
      save.disabled = on;
      save.textContent = on ? T('js_saving') : T('js_save_task');
    }

    /* A schedule field the console refused: the message under the field, as the page the
       console answered with places it. */
    function showFieldError(name, msg) {
      var f = form.elements[name];
      if (!f || !f.parentNode) return;
      var p = document.getElementById(name + '-error');
      if (!p) {
        p = el('p', { id: name + '-error', className: 'field-error' }, []);
        p.setAttribute('data-field', name);
        f.parentNode.insertBefore(p, f.nextSibling);
      }
      p.textContent = msg.trim();
      f.setAttribute('aria-invalid', 'true');
      f.setAttribute('aria-describedby', p.id);
    }
    function clearFieldErrors() {
      $$('.field-error[data-field]', form).forEach(function (p) {
        var f = form.elements[p.getAttribute('data-field')];
        if (f) { f.removeAttribute('aria-invalid'); f.removeAttribute('aria-describedby'); }
        p.remove();
      });
    }

    form.addEventListener('submit', function (e) {
      if (!window.fetch || !window.URLSearchParams || !window.DOMParser) return; /* plain POST */
      e.preventDefault();
      if (save && save.disabled) return;
      clearFieldErrors();
      busy(true);
      var body = new URLSearchParams();
      new FormData(form).forEach(function (v, k) { body.append(k, v); });
      fetch(form.action, {
        method: 'POST',
        body: body.toString(),
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        redirect: 'follow',
        credentials: 'same-origin'
      }).then(function (res) {
        var url = new URL(res.url, location.href);
        if (res.redirected && url.pathname === '/login') {
          busy(false);
          showError(T('js_session_ended'));
          return;
        }
        if (res.redirected && url.pathname === '/crontab/task/list') { location.href = res.url; return; }
        if (res.redirected) { location.href = res.url; return; }
        return res.text().then(function (html) {
          busy(false);
          var doc = new DOMParser().parseFromString(html, 'text/html');
          var refused = $$('.field-error[data-field]', doc);
          if (refused.length) {
            refused.forEach(function (p) { showFieldError(p.getAttribute('data-field'), p.textContent); });
            showError(refused[0].textContent.trim());
            return;
          }
          var m = doc.getElementById('error-message');
          var text = m ? m.textContent.trim() : '';
          showError(text || T('js_console_status', { status: res.status }));
        });
      }).catch(function (err) {
        busy(false);
        showError(T('js_console_unreachable', { error: err && err.message ? err.message : err }));
      });
    });
  }

  /* The next firing times of the schedule fields, as the console computes them, shown under
     the fields while the operator types. Returns the function that asks again at once. */
  function scheduleRuns(form) {
    var box = $('#next-runs');
    var list = $('#next-runs-list');
    var msg = $('#next-runs-message');
    var names = ['minute', 'hour', 'day', 'month', 'weekday'];
    if (!box || !list || !msg || !window.fetch || !window.URLSearchParams) return function () {};
    var timer = null;
    var asked = 0;
    var lastQuery = null;

    function show(runs, text, isError) {
      box.classList.remove('is-loading');
      list.textContent = '';
      runs.forEach(function (t) { list.appendChild(el('li', {}, [String(t)])); });
      msg.textContent = text;
      msg.hidden = !text;
      msg.classList.toggle('is-error', !!isError);
    }
    function ask() {
      timer = null;
      var q = new URLSearchParams();
      names.forEach(function (name) {
        var f = form.elements[name];
        q.append(name, f ? f.value : '');
      });
      var query = q.toString();
      if (query === lastQuery) return;
      lastQuery = query;
      var mine = ++asked;
      box.classList.add('is-loading');
      fetch('/crontab/task/nextRuns?' + query, {
        headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        credentials: 'same-origin'
      }).then(function (res) {
        if (res.redirected && new URL(res.url).pathname === '/login') throw new Error(T('js_session_ended_short'));
        return res.json().catch(function () { throw new Error(T('js_unexpected_answer', { status: res.status })); });
      }).then(function (j) {
        if (mine !== asked) return;
        if (!j || j.code !== 0) { show([], String((j && j.msg) || T('js_schedule_not_understood')), true); return; }
        var runs = j.data && Array.isArray(j.data.runs) ? j.data.runs : [];
        if (j.data && j.data.never) show([], T('js_never_matches'), false);
        else show(runs, '', false);
      }).catch(function (err) {
        if (mine !== asked) return;
        lastQuery = null;
        show([], T('js_next_runs_unavailable', { error: err && err.message ? err.message : err }), true);
      });
    }
    function soon() {
      if (timer) clearTimeout(timer);
      timer = setTimeout(ask, 300);
    }
    names.forEach(function (name) {
      var f = form.elements[name];
      if (f) f.addEventListener('input', soon);
    });
    ask();
    return function () { if (timer) clearTimeout(timer); ask(); };
  }

  /* ---- Log pages: date picker and empty state ---- */
  function logPage() {
    var picker = $('#log-date');
    if (picker) {
      var hidden = document.getElementById(picker.getAttribute('data-target'));
      var m = hidden && /^(\d{4})\/(\d{1,2})\/(\d{1,2})$/.exec(hidden.value.trim());
      if (m) picker.value = m[1] + '-' + ('0' + m[2]).slice(-2) + '-' + ('0' + m[3]).slice(-2);
      var sync = function () {
        if (!hidden) return;
        var v = picker.value; /* YYYY-MM-DD or empty */
        hidden.value = v ? v.replace(/-/g, '/') : '';
      };
      picker.addEventListener('change', sync);
      if (picker.form) picker.form.addEventListener('submit', sync);
    }
    var list = $('#log-lines');
    if (list && !list.hasAttribute('data-live')) {
      var items = $$('li', list);
      var last = items[items.length - 1];
      if (last && last.textContent === '') { last.remove(); items.pop(); }
      if (!items.length) {
        list.hidden = true;
        var empty = $('#log-empty');
        if (empty) empty.hidden = false;
      } else if (list.hasAttribute('data-newest')) {
        /* A log opens at its newest line, as the end of a file is where one looks first. */
        items[items.length - 1].scrollIntoView({ block: 'end' });
      }
    }
  }

  /* ---- Log viewer, follow mode: polls the node for the bytes appended to the day's log ---- */
  function followLog() {
    var btn = $('#log-follow');
    var list = $('#log-lines');
    if (!btn || !list) return;
    var status = $('#follow-status');
    var RUNNING_POLL = 1000, IDLE_POLL = 2000, IDLE_LIMIT = 10 * 60 * 1000, MAX_LINES = 5000;
    var on = false, timer = null, offset = 0, pending = '', idleSince = 0, finishing = false;
    /* A run-now page follows from the log's end before its run, and stops once the run has
       ended and its last bytes are read. */
    var startAt = Number(btn.getAttribute('data-offset') || '-16384');

    function say(text) { if (status) status.textContent = text; }
    function url(off) {
      return '/crontab/task/tail?addr=' + encodeURIComponent(btn.getAttribute('data-addr') || '') +
        '&taskId=' + encodeURIComponent(btn.getAttribute('data-task-id') || '') +
        '&date=' + encodeURIComponent(btn.getAttribute('data-date') || '') + '&offset=' + off;
    }
    function append(text) {
      if (!text) return;
      var nearBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 80;
      var lines = (pending + text).split('\n');
      pending = lines.pop(); /* a piece may end inside a line once the run is over */
      var frag = document.createDocumentFragment();
      lines.forEach(function (line) { frag.appendChild(el('li', { className: 'fresh' }, [line])); });
      list.appendChild(frag);
      while (list.children.length > MAX_LINES) list.removeChild(list.firstChild);
      list.hidden = false;
      var empty = $('#log-empty');
      if (empty) empty.hidden = true;
      if (nearBottom && list.lastElementChild) list.lastElementChild.scrollIntoView({ block: 'end' });
    }
    function stop(text) {
      on = false;
      clearTimeout(timer);
      if (pending) { append('\n'); }
      btn.setAttribute('aria-pressed', 'false');
      btn.textContent = T('js_follow');
      document.body.classList.remove('following');
      if (text) say(text);
    }
    function poll(first) {
      fetch(url(first ? startAt : offset), { credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' } })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (!on) return;
          if (!j || j.code !== 0) { stop(T('js_follow_stopped_reason', { reason: (j && j.msg) || T('js_no_answer') })); return; }
          var d = j.data || {};
          if (first) { list.textContent = ''; list.setAttribute('start', '1'); }
          append(d.text || '');
          offset = d.offset || 0;
          if (finishing && !d.text) {
            if (!list.children.length) { list.hidden = true; var none = $('#log-empty'); if (none) none.hidden = false; }
            stop(T('js_follow_run_ended'));
            return;
          }
          var now = Date.now();
          if (d.running) {
            idleSince = 0;
            say(T('js_following_running'));
          } else {
            if (!idleSince) idleSince = now;
            if (now - idleSince > IDLE_LIMIT) { stop(T('js_follow_idle_stop')); return; }
            say(T('js_following_waiting'));
          }
          timer = setTimeout(function () { poll(false); }, finishing ? 200 : d.running || (d.text || '').length ? RUNNING_POLL : IDLE_POLL);
        })
        .catch(function () { if (on) stop(T('js_follow_no_console')); });
    }
    btn.addEventListener('click', function () {
      if (on) { stop(T('js_follow_stopped')); return; }
      on = true;
      pending = '';
      idleSince = 0;
      btn.setAttribute('aria-pressed', 'true');
      btn.textContent = T('js_stop_following');
      document.body.classList.add('following');
      say(T('js_loading_log_end'));
      poll(true);
    });
    document.addEventListener('halyard:run-ended', function () {
      finishing = true;
      if (on) { clearTimeout(timer); timer = setTimeout(function () { poll(false); }, 0); }
    });
    if (btn.getAttribute('data-auto')) btn.click();
  }

  /* ---- Run-now page: how the run started from the console goes, until it ends ---- */
  function runNow() {
    var box = $('#run-now');
    if (!box) return;
    var state = $('#run-now-state'), result = $('#run-now-result');
    var POLL = 1000, RETRY = 3000;
    var q = 'addr=' + encodeURIComponent(box.getAttribute('data-addr') || '') +
      '&taskId=' + encodeURIComponent(box.getAttribute('data-task-id') || '') +
      '&ticket=' + encodeURIComponent(box.getAttribute('data-ticket') || '0') +
      '&after=' + encodeURIComponent(box.getAttribute('data-after') || '0');

    function set(id, text) { var n = document.getElementById(id); if (n) n.textContent = text; }
    function ended(run) {
      var ok = run.status === 'success';
      box.classList.remove('alert-info');
      box.classList.add(ok ? 'alert-ok' : 'alert-error');
      state.textContent = ok ? T('js_run_ended_ok') : run.err ? T('js_run_ended_error', { err: run.err }) : T('js_run_ended_error_plain');
      set('run-now-status', run.status);
      $('#run-now-status').className = 'run-status run-' + String(run.status).replace(/[^a-z]+/g, '-');
      set('run-now-exit', run.signal ? T('js_run_exit_signal', { code: run.exitCode, signal: run.signal }) : String(run.exitCode));
      set('run-now-duration', run.duration);
      result.hidden = false;
      document.dispatchEvent(new CustomEvent('halyard:run-ended'));
    }
    function poll() {
      fetch('/crontab/task/runNowStatus?' + q, { credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' } })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (!j || j.code !== 0) {
            state.textContent = T('js_run_state_unavailable', { reason: (j && j.msg) || T('js_no_answer') });
            setTimeout(poll, RETRY);
            return;
          }
          var d = j.data || {};
          if (d.state === 'ended' && d.run) { ended(d.run); return; }
          if (d.state === 'failed') {
            box.classList.remove('alert-info');
            box.classList.add('alert-error');
            state.textContent = T('js_run_not_started', { reason: d.msg || T('js_no_answer') });
            document.dispatchEvent(new CustomEvent('halyard:run-ended'));
            return;
          }
          state.textContent = d.state === 'running'
            ? T('js_run_going')
            : T('js_run_waiting');
          setTimeout(poll, POLL);
        })
        .catch(function () {
          state.textContent = T('js_console_retry');
          setTimeout(poll, RETRY);
        });
    }
    poll();
  }

  /* ---- Resident task list: loaded as JSON and built with DOM nodes ---- */
  function daemonList() {
    var app = $('#daemon-app');
    if (!app) return;
    var addr = app.getAttribute('data-addr') || '';
    var q = app.getAttribute('data-addr-query') || encodeURIComponent(addr);
    var tbody = $('#daemon-tasks tbody');
    var msg = $('#daemon-message');
    var prev = $('#daemon-prev'), next = $('#daemon-next'), sizeSel = $('#daemon-pagesize'), info = $('#daemon-page-info');
    var params = new URLSearchParams(location.search);
    var state = { page: Math.max(1, parseInt(params.get('page'), 10) || 1), size: parseInt(params.get('pagesize'), 10) || 50 };
    if (sizeSel) {
      if (!Array.prototype.some.call(sizeSel.options, function (o) { return o.value === String(state.size); })) {
        sizeSel.appendChild(el('option', { value: String(state.size) }, [String(state.size)]));
      }
      sizeSel.value = String(state.size);
    }

    function showMsg(text) {
      if (!msg) return;
      msg.textContent = text;
      msg.hidden = !text;
    }
    function placeholder(id, text) {
      tbody.textContent = '';
      tbody.appendChild(el('tr', { id: id, className: 'empty-row' }, [el('td', { colspan: '9' }, [text])]));
    }
    function fmtTime(s) {
      if (!s || /^0001-01-01/.test(s)) return T('js_never');
      var d = new Date(s);
      if (isNaN(d.getTime())) return String(s);
      var p = function (n) { return ('0' + n).slice(-2); };
      return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
    }
    function link(cls, text, href, confirmText) {
      var a = el('a', { className: 'btn btn-small ' + cls, href: href }, [text]);
      if (confirmText) a.setAttribute('data-confirm', confirmText);
      return a;
    }
    function action(cls, text, name, id, confirmText) {
      var f = postForm('/daemon/task/action', { action: name, addr: addr, taskId: id });
      var b = el('button', { className: 'btn btn-small ' + cls, type: 'submit' }, [text]);
      if (confirmText) b.setAttribute('data-confirm', confirmText);
      f.appendChild(b);
      return f;
    }
    function flag(on, text, title) {
      return el('span', { className: 'flag' + (on ? '' : ' flag-off'), title: title }, [text]);
    }
    function cell(label, children, cls) {
      var td = el('td', { 'data-label': label }, children);
      if (cls) td.className = cls;
      return td;
    }
    function row(t) {
      var id = String(t.ID);
      var base = 'addr=' + q + '&taskId=' + encodeURIComponent(id);
      var running = Number(t.Status) === 1;
      var name = String(t.Name == null ? '' : t.Name);
      var cmd = [t.Command, t.Args].filter(function (x) { return x != null && x !== ''; }).join(' ');
      return el('tr', { 'data-task-id': id }, [
        cell(T('js_col_id'), [id], 'num'),
        cell(T('js_col_name'), [el('span', { className: 'task-name' }, [name])]),
        cell(T('js_col_status'), [el('span', { className: 'badge ' + (running ? 'status-running' : 'status-stopped') }, [running ? T('js_running_state') : T('js_stopped_state')])]),
        cell(T('js_col_processes'), [String(t.ProcessNum == null ? 0 : t.ProcessNum)], 'num'),
        cell(T('js_col_started'), [el('span', { className: 'muted' }, [fmtTime(t.StartAt)])], 'nowrap'),
        cell(T('js_col_command'), [el('code', { className: 'cmdline' }, [cmd])]),
        cell(T('js_col_restart'), [t.FailedRestart ? T('js_yes') : T('js_no')]),
        cell(T('js_col_notify'), [
          flag(!!t.MailNotify, T('js_flag_mail'), t.MailTo ? T('js_mail_to', { to: t.MailTo }) : T('js_no_recipients')),
          flag(!!t.ApiNotify, T('js_flag_api'), t.ApiTo ? T('js_callback', { to: t.ApiTo }) : T('js_no_callback'))
        ], 'nowrap'),
        cell(T('js_col_actions'), [el('div', { className: 'btns' }, [
          link('action-edit', T('js_edit'), '/daemon/task/edit?' + base),
          link('action-log', T('js_log'), '/daemon/task/log?' + base),
          running ? action('action-stop', T('js_stop'), 'stop', id) : action('action-start', T('js_start'), 'start', id),
          action('btn-danger-quiet action-delete', T('js_delete'), 'delete', id,
                 T('js_delete_daemon_confirm', { name: name }))
        ])], 'actions')
      ]);
    }

    function load() {
      placeholder('daemon-loading', T('js_loading'));
      if (prev) prev.disabled = true;
      if (next) next.disabled = true;
      var body = new URLSearchParams();
      body.append('addr', addr);
      body.append('page', String(state.page));
      body.append('pagesize', String(state.size));
      fetch('/daemon/task/list', {
        method: 'POST',
        body: body.toString(),
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Accept': 'application/json', 'X-CSRF-Token': formToken() },
        credentials: 'same-origin'
      }).then(function (res) {
        if (res.redirected && new URL(res.url).pathname === '/login') { location.href = '/login'; return null; }
        return res.json().catch(function () { throw new Error(T('js_unexpected_answer', { status: res.status })); });
      }).then(function (j) {
        if (!j) return;
        if (j.code !== 0) {
          showMsg(String(j.msg || T('js_daemon_list_failed')));
          placeholder('no-daemon-tasks', T('js_no_list'));
          return;
        }
        showMsg('');
        var list = Array.isArray(j.data) ? j.data : [];
        tbody.textContent = '';
        if (!list.length) {
          placeholder('no-daemon-tasks', state.page > 1 ? T('js_no_more_daemon') : T('js_no_daemon'));
        } else {
          list.forEach(function (t) { tbody.appendChild(row(t)); });
        }
        var first = (state.page - 1) * state.size;
        if (info) info.textContent = list.length
          ? T('js_page_tasks', { page: state.page, first: first + 1, last: first + list.length })
          : T('js_page', { page: state.page });
        if (prev) prev.disabled = state.page <= 1;
        if (next) next.disabled = list.length < state.size;
      }).catch(function (err) {
        showMsg(T('js_list_failed', { error: err && err.message ? err.message : err }));
        placeholder('no-daemon-tasks', T('js_no_list'));
        if (prev) prev.disabled = state.page <= 1;
      });
    }
    function remember() {
      var p = new URLSearchParams(location.search);
      p.set('page', String(state.page));
      p.set('pagesize', String(state.size));
      history.replaceState(null, '', location.pathname + '?' + p.toString());
    }
    if (prev) prev.addEventListener('click', function () { if (state.page > 1) { state.page--; remember(); load(); } });
    if (next) next.addEventListener('click', function () { state.page++; remember(); load(); });
    if (sizeSel) sizeSel.addEventListener('change', function () { state.size = parseInt(sizeSel.value, 10) || 50; state.page = 1; remember(); load(); });
    load();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();

// The activity log page: in live mode the debug log is polled, asking each time for the entries after the
// last count received.
var logCount = 0;
var logPollMs = 1000;

function addLogRow(body, entry) {
    var row = document.createElement('tr');
    [entry.time, entry.mod, entry.msg].forEach(function (text) {
        var cell = document.createElement('td');
        cell.textContent = text;
        row.appendChild(cell);
    });
    body.appendChild(row);
}

function pollDebugLog() {
    fetch('json/logs/debug?index=' + logCount, { cache: 'no-store' })
        .then(function (reply) { return reply.json(); })
        .then(function (data) {
            var body = document.getElementById('log_tbody');
            // A count below ours means the program restarted: start the table again.
            if (data.count < logCount) {
                while (body.firstChild) body.removeChild(body.firstChild);
            }
            data.log.forEach(function (entry) { addLogRow(body, entry); });
            if (data.log.length > 0) body.scrollTop = body.scrollHeight;
            logCount = data.count;
        })
        .catch(function () { })
        .then(function () { setTimeout(pollDebugLog, logPollMs); });
}

function initPage(mode) {
    if (mode === 'live') pollDebugLog();
    // A stored log opened at a line shows that line.
    var target = window.location.hash ? document.getElementById(window.location.hash.substring(1)) : null;
    if (target) target.scrollIntoView();
}

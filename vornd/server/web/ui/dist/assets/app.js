// Placeholder of the administration application: shows the node's set-up state.
fetch('/api/setup/status').then(function (r) {
  var p = document.createElement('p');
  p.textContent = r.status === 200 ? 'This node is not set up yet.' : 'This node is set up.';
  document.getElementById('app').appendChild(p);
});

(function () {
  // Runs before the first paint so the right look is in place at once.
  var search = location.search;
  var root = document.documentElement;
  if (search.indexOf('mac=1') >= 0) root.classList.add('mac');
  var win = new URLSearchParams(search).get('win');
  if (win === '10' || win === '11') root.classList.add('win', 'win' + win);
})();

// Formatters of the account views.

// The first two letters of the identity, upper-cased; "NB" when it has none.
export function profileInitials(identity) {
  const letters = String(identity ?? '').match(/\p{L}/gu) || [];
  return letters.length ? letters.slice(0, 2).join('').toUpperCase() : 'NB';
}

-- A small copy of the shape of Windows's notification store: the two
-- tables the reader joins, with the columns it reads and a few it ignores.
CREATE TABLE NotificationHandler (
  RecordId INTEGER PRIMARY KEY,
  PrimaryId TEXT NOT NULL,
  HandlerType TEXT
);
CREATE TABLE Notification (
  Id INTEGER PRIMARY KEY,
  HandlerId INTEGER,
  Type TEXT,
  Payload BLOB,
  Tag TEXT,
  ArrivalTime INTEGER,
  ExpiryTime INTEGER
);
INSERT INTO NotificationHandler VALUES
  (1, 'Contoso.Mail_8wekyb3d8bbwe!App', 'app:immersive'),
  (2, 'Microsoft.Windows.Explorer', 'app:desktop'),
  (3, 'C:\Tools\Backup\backup.exe', 'app:desktop');

-- Forty-five plain toasts from Mail, ids 1..45, a second apart from
-- Unix time 1700000000 (FILETIME 133444736000000000).
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45)
INSERT INTO Notification (Id, HandlerId, Type, Payload, ArrivalTime)
SELECT i, 1, 'toast',
       CAST('<toast><visual><binding template="ToastGeneric"><text>Message ' || i ||
            '</text></binding></visual></toast>' AS BLOB),
       133444736000000000 + i * 10000000
FROM n;

-- Newer rows, each showing one rule.
INSERT INTO Notification (Id, HandlerId, Type, Payload, ArrivalTime) VALUES
  (46, 2, 'toast', CAST('<toast><visual><binding template="ToastGeneric"><text>  </text><text></text></binding></visual></toast>' AS BLOB), 133444736460000000),
  (47, 2, 'tile', CAST('<tile><visual><binding><text>Tile text</text></binding></visual></tile>' AS BLOB), 133444736460000000),
  (48, 3, 'toast', CAST('<toast><visual><binding template="ToastGeneric"><text> Backup finished </text><text>12 files</text><text>3.2 GB copied</text></binding></visual></toast>' AS BLOB), 0),
  (49, 2, 'toast', CAST('<toast><visual><binding>not closed' AS BLOB), 133444736460000000),
  (50, 2, 'toast', CAST('<anything><visual><binding template="ToastText01"/><binding template="ToastGeneric"><text>Second binding</text></binding></visual></anything>' AS BLOB), 133444736500000000),
  (51, 9, 'toast', CAST('<toast><visual><binding><text>No handler</text></binding></visual></toast>' AS BLOB), 133444736510000000);

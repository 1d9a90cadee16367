/*
  Session log database servlog.fdb: the sessions the server has open
  (SESSIONS) and the history of ended sessions (LOG).

  The server adds the column ACCOUNTID to both tables at start-up when LOG
  lacks it, so it is not part of this script.

  Dates are DATE and times TIME columns: the server writes them as text
  literals in the forms 'M/dd/yyyy' and 'HH:MM', which dialect 3 reads as a
  date and a time. ID is always assigned by the database, in rising order,
  which is how the monitor lists the rows (highest first).

  To build by hand: create an empty database with
    CREATE DATABASE '/path/servlog.fdb' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
  then run  isql-fb -q -b -i servlog.sql /path/servlog.fdb
*/

SET SQL DIALECT 3;

CREATE GENERATOR SESSIONS_GEN;

CREATE TABLE SESSIONS (
  ID              INTEGER NOT NULL,
  SESSIONID       VARCHAR(100),
  IPADDR          VARCHAR(64),
  USERID          VARCHAR(100),
  PROGRAM         VARCHAR(40),
  STARTDATE       DATE,
  STARTTIME       TIME,
  CANCEL          VARCHAR(1),
  CONSTRAINT PK_SESSIONS PRIMARY KEY (ID)
);

CREATE INDEX IX_SESSIONS_SESSIONID ON SESSIONS (SESSIONID);

CREATE GENERATOR LOG_GEN;

CREATE TABLE LOG (
  ID              INTEGER NOT NULL,
  SESSIONID       VARCHAR(100),
  IPADDR          VARCHAR(64),
  USERID          VARCHAR(100),
  PROGRAM         VARCHAR(40),
  STARTDATE       DATE,
  STARTTIME       TIME,
  ENDDATE         DATE,
  ENDTIME         TIME,
  NOTE            VARCHAR(100),
  CONSTRAINT PK_LOG PRIMARY KEY (ID)
);

SET TERM ^ ;

CREATE TRIGGER SESSIONS_BI FOR SESSIONS ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL OR NEW.ID = 0) THEN NEW.ID = GEN_ID(SESSIONS_GEN, 1);
END^

CREATE TRIGGER LOG_BI FOR LOG ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL OR NEW.ID = 0) THEN NEW.ID = GEN_ID(LOG_GEN, 1);
END^

SET TERM ; ^

COMMIT;
